#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "config/config.hpp"
#include "config/token_protection.hpp"
#include "platform/platform.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo {
namespace {
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // The sealing key lives in the per-user local data folder; keep it inside the test folder.
    // (Windows seals with the user's own system key, which has no file.)
    ::setenv("XDG_DATA_HOME", (tmp.path() / "local").c_str(), 1);
#endif
  }
  TempDir tmp;
  FakeApp app{tmp.path() / "roaming" / "com.example.app"};
  std::filesystem::path file() const { return *app.data_dir() / "config.json"; }
};

const std::string kServer(build::default_server);

TEST_F(ConfigTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    Config expected;
  };
  const Config def = default_config();
  const Case cases[] = {
      {"only token", R"({"token":"abc"})", {kServer, "abc", std::nullopt}},
      {"all fields", R"({"server":"http://x","token":null,"device_id":"d1"})", {"http://x", std::nullopt, "d1"}},
      {"empty token is signed in", R"({"token":""})", {kServer, "", std::nullopt}},
      {"unknown member skipped", R"({"token":"t","extra":[1,{"a":2}]})", {kServer, "t", std::nullopt}},
      {"surrounding whitespace", " \t\r\n{\"server\":\"s\"}\n ", {"s", std::nullopt, std::nullopt}},
      {"array form", R"(["s","t",null])", {"s", "t", std::nullopt}},
      {"server null", R"({"server":null,"token":"t"})", def},
      {"server number", R"({"server":1,"token":"t"})", def},
      {"token number", R"({"token":5})", def},
      {"device id bool", R"({"device_id":true})", def},
      {"server twice", R"({"server":"a","server":"b"})", def},
      {"trailing garbage", R"({"token":"t"}x)", def},
      {"byte order mark", "\xEF\xBB\xBF{\"token\":\"t\"}", def},
      {"array too short", R"(["s","t"])", def},
      {"array too long", R"(["s","t",null,null])", def},
      {"not an object", R"("text")", def},
      {"empty", "", def},
      {"invalid utf-8", "{\"token\":\"\xff\"}", def},
      {"unopenable sealed token", R"({"token":"tamsvelo-sealed:v1:AAAA"})", def},
      {"sealed prefix, empty payload", R"({"token":"tamsvelo-sealed:v1:"})", def},
      {"sealed payload not base64",
       R"({"token":"tamsvelo-sealed:v1:!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"})", def},
      {"sealed payload with a space",
       R"({"token":"tamsvelo-sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAAAA"})", def},
      {"sealed payload of nonce and tag only",
       R"({"token":"tamsvelo-sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", def},
      {"array form, empty sealed payload", R"(["s","tamsvelo-sealed:v1:",null])", def},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config(c.text), c.expected) << c.name;
}

TEST_F(ConfigTest, MissingFileOrFolderGivesDefaults) {
  EXPECT_EQ(load_config(app.data_dir()), default_config());
  FakeApp no_folder{std::nullopt};
  EXPECT_EQ(load_config(no_folder.data_dir()), default_config());
  EXPECT_FALSE(std::filesystem::exists(file())) << "reading must not create the file";
}

TEST_F(ConfigTest, ExactLayoutWithoutToken) {
  ASSERT_TRUE(save_config(Config{"https://s.example", std::nullopt, "dev-1"}, app.data_dir()).ok());
  EXPECT_EQ(read_file(file()),
            "{\n  \"server\": \"https://s.example\",\n  \"token\": null,\n  \"device_id\": \"dev-1\"\n}");
}

TEST_F(ConfigTest, EscapesAndUtf8) {
  std::string out;
  write_string_field(out, "server", "a\"b\\c\n\x01한", true);
  EXPECT_EQ(out, "  \"server\": \"a\\\"b\\\\c\\n\\u0001한\"\n");
}

TEST_F(ConfigTest, TokenIsSealedAndReadBack) {
  const std::string token = "secret-token-123";
  ASSERT_TRUE(save_config(Config{"s", token, std::nullopt}, app.data_dir()).ok());
  const std::string text = read_file(file());
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_NE(text.find(protected_token_prefix), std::string::npos);
  EXPECT_EQ(load_config(app.data_dir()), (Config{"s", token, std::nullopt}));

#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((tmp.path() / "local" / build::app_id / "token.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
}

TEST_F(ConfigTest, PlainTokenIsAcceptedAndSealedOnSave) {
  write_file(file(), R"({"server":"s","token":"plain","device_id":null})");
  Config c = load_config(app.data_dir());
  EXPECT_EQ(c.token, "plain");
  ASSERT_TRUE(save_config(c, app.data_dir()).ok());
  EXPECT_EQ(read_file(file()).find("plain"), std::string::npos);
  EXPECT_EQ(load_config(app.data_dir()).token, "plain");
}

TEST_F(ConfigTest, TamperedOrForeignSealIsInvalid) {
  ASSERT_TRUE(save_config(Config{"s", "tok", "d"}, app.data_dir()).ok());
  std::string text = read_file(file());
  // Flip one character inside the sealed text.
  size_t at = text.find(protected_token_prefix) + protected_token_prefix.size() + 10;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  write_file(file(), text);
  EXPECT_EQ(load_config(app.data_dir()), default_config());

#ifndef _WIN32
  // A key of another user/machine cannot open it either.
  ASSERT_TRUE(save_config(Config{"s", "tok", "d"}, app.data_dir()).ok());
  std::filesystem::remove(tmp.path() / "local" / build::app_id / "token.key");
  EXPECT_EQ(load_config(app.data_dir()), default_config());
#endif
}

#ifndef _WIN32
// The sealing key file exists only where the program keeps its own key.
TEST_F(ConfigTest, ProcessesCreatingTheKeyAtOnceAllUseTheSameKey) {
  // Several program instances seal a token at the same moment on a machine without a key yet.
  constexpr int writers = 12;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < writers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }  // released all together when the parent closes the gate
      auto sealed = protect_token("token-" + std::to_string(i));
      if (!sealed) ::_exit(1);
      write_file(tmp.path() / ("sealed-" + std::to_string(i)), *sealed);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
  }
  // Every sealed token opens with the one key left in place, and nothing else is left beside it.
  for (int i = 0; i < writers; ++i)
    EXPECT_EQ(unprotect_token(read_file(tmp.path() / ("sealed-" + std::to_string(i)))),
              "token-" + std::to_string(i));
  auto key_dir = tmp.path() / "local" / build::app_id;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(key_dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"token.key"});
  EXPECT_EQ(std::filesystem::file_size(key_dir / "token.key"), 32u);
}
#endif

TEST_F(ConfigTest, SaveCreatesMissingFolders) {
  ASSERT_FALSE(std::filesystem::exists(file().parent_path()));
  ASSERT_TRUE(save_config(default_config(), app.data_dir()).ok());
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ConfigTest, SaveWithoutFolderFails) {
  FakeApp no_folder{std::nullopt};
  auto none = save_config(default_config(), no_folder.data_dir());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "설정 경로 없음");
}

// The system's own error numbers: a folder where the new file goes, a file where a folder goes.
// (Folders are made through the C++ library, which reports C error numbers on every system.)
#ifdef _WIN32
constexpr const char* kInTheWay = "(os error 5)";
#else
constexpr const char* kInTheWay = "(os error 17)";
#endif
constexpr const char* kNotAFolder = "Not a directory (os error 20)";

TEST_F(ConfigTest, SaveFailuresLeaveOldFileAndReportText) {
  ASSERT_TRUE(save_config(Config{"old", std::nullopt, std::nullopt}, app.data_dir()).ok());
  // Something in the way of the new file (works the same for root, unlike permissions).
  std::filesystem::create_directory(file().string() + ".tmp");
  auto blocked = save_config(Config{"new", std::nullopt, std::nullopt}, app.data_dir());
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find(kInTheWay), std::string::npos) << blocked.error();
  EXPECT_EQ(load_config(app.data_dir()).server, "old");

  // A folder that cannot be created: its parent is a file.
  FakeApp under_file{file() / "sub"};
  auto not_dir = save_config(default_config(), under_file.data_dir());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_NE(not_dir.error().find(kNotAFolder), std::string::npos) << not_dir.error();
}

#ifndef _WIN32
// A write failing part-way is made with a file-size limit, which Windows does not have.
TEST_F(ConfigTest, FailedWriteKeepsOldFile) {
  ASSERT_TRUE(save_config(Config{"old", std::nullopt, std::nullopt}, app.data_dir()).ok());
  // A file-size limit makes the write fail part-way, like a full disk.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto result = save_config(Config{std::string(200, 'n'), std::nullopt, std::nullopt}, app.data_dir());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("(os error 27)"), std::string::npos) << result.error();
  EXPECT_EQ(load_config(app.data_dir()).server, "old");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}
#endif

}  // namespace
}  // namespace tamsvelo
