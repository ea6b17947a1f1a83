// The Windows layer's system facilities under a private Wine prefix: token sealing, files, paths,
// start at logon, the program's own path, updates and the single-instance pipe.
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/token_protection.hpp"
#include "platform/platform.hpp"
#include "platform/windows/desktop.hpp"
#include "platform/windows/win_text.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(WindowsToken, SealedTokenOpensAgainAndHidesTheToken) {
  for (std::string token : {std::string("eyJhbGciOiJIUzI1NiJ9.payload.sig"), std::string("토큰 ✓"), std::string(1, '\0'),
                            std::string(5000, 'x')}) {
    auto sealed = protect_token(token);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(is_protected_token(*sealed));
    EXPECT_EQ(sealed->find(token.substr(0, 8)), std::string::npos) << "token readable in its sealed form";
    auto opened = unprotect_token(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, token);
  }
  // Each sealing is fresh: the same token never gives the same stored text twice.
  EXPECT_NE(*protect_token("same"), *protect_token("same"));
}

TEST(WindowsToken, DamagedOrForeignFormsAreRefused) {
  auto sealed = protect_token("secret-token");
  ASSERT_TRUE(sealed);
  std::string stored = *sealed;
  const std::size_t payload = protected_token_prefix.size();
  // One changed character in the sealed data and in its signature, at the end of the blob (the
  // blob's leading header names the provider and is not what protects the token).
  auto flipped_at = [&](std::size_t from_end) {
    std::string s = stored;
    char& c = s[s.size() - from_end];
    c = c == 'A' ? 'B' : 'A';
    return s;
  };
  ASSERT_GT(stored.size(), payload + 64);
  ASSERT_NE(stored[stored.size() - 30], '=');
  // Cut short, with a foreign alphabet, with white space, without payload, and a plain token.
  const std::string cases[] = {flipped_at(30), flipped_at(60),
                               stored.substr(0, stored.size() - 8),
                               std::string(protected_token_prefix) + "!!!!",
                               stored.substr(0, payload + 4) + " " + stored.substr(payload + 4),
                               std::string(protected_token_prefix),
                               "secret-token"};
  for (const auto& s : cases) EXPECT_EQ(unprotect_token(s), std::nullopt) << s;
}

TEST(WindowsFiles, ReplaceWritesWholeFilesAndLeavesNoSibling) {
  TempDir dir;
  const fs::path file = dir.path() / "config.json";
  ASSERT_TRUE(platform::replace_file(file, "first"));
  EXPECT_EQ(read_file(file), "first");
  ASSERT_TRUE(platform::replace_file(file, std::string(100000, 'z')));
  EXPECT_EQ(read_file(file), std::string(100000, 'z'));
  ASSERT_TRUE(platform::replace_file(file, ""));
  EXPECT_EQ(read_file(file), "");
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
  // A leftover of an interrupted save does not stand in the way.
  write_file(dir.path() / "config.json.tmp", "half");
  ASSERT_TRUE(platform::replace_file(file, "second"));
  EXPECT_EQ(read_file(file), "second");
  // A folder that does not exist is reported with the system's text, and nothing is made.
  auto missing = platform::replace_file(dir.path() / "absent" / "config.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 3)"), std::string::npos) << missing.error();
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(WindowsFiles, AppendAddsAndStartsAfreshPastTheLimit) {
  TempDir dir;
  const fs::path log = dir.path() / "tamsvelo.log";
  EXPECT_TRUE(platform::append_to_file(log, "one\n", 10));
  EXPECT_TRUE(platform::append_to_file(log, "two\n", 10));
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  EXPECT_TRUE(platform::append_to_file(log, "three\n", 10));  // 8 bytes: not yet past 10
  EXPECT_EQ(read_file(log), "one\ntwo\nthree\n");
  EXPECT_TRUE(platform::append_to_file(log, "four\n", 10));  // 14 bytes: started afresh
  EXPECT_EQ(read_file(log), "four\n");
  EXPECT_FALSE(platform::append_to_file(dir.path() / "absent" / "x.log", "x", 10));
}

TEST(WindowsFiles, ErrorTextsAreTheSystemsWithTheNumber) {
  const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  const std::string message = text.substr(0, text.size() - std::string(" (os error 2)").size());
  ASSERT_FALSE(message.empty());
  EXPECT_FALSE(message.back() == '\n' || message.back() == '\r' || message.back() == ' ');
  EXPECT_NE(text, os_error_text(ERROR_ACCESS_DENIED));
}

TEST(WindowsPaths, ProfileFoldersFollowTheEnvironment) {
  TempDir dir;
  ASSERT_EQ(_wputenv_s(L"APPDATA", (dir.path() / "roaming").c_str()), 0);
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", (dir.path() / "local").c_str()), 0);
  EXPECT_EQ(platform::roaming_data_dir(), dir.path() / "roaming");
  EXPECT_EQ(platform::local_data_dir(), dir.path() / "local");
  // A relative value would scatter the user's data wherever the program was started: the shell's
  // own folder is used instead.
  ASSERT_EQ(_wputenv_s(L"APPDATA", L"relative\\folder"), 0);
  auto roaming = platform::roaming_data_dir();
  ASSERT_TRUE(roaming);
  EXPECT_TRUE(roaming->is_absolute()) << roaming->string();
  auto name = platform::host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

TEST(WindowsAutostart, EntryIsWrittenReadAndRemoved) {
  // The registry is the test session's own Wine prefix.
  const fs::path exe = L"C:\\Program Files\\Tamsvelo 앱\\tamsvelo.exe";
  ASSERT_TRUE(platform::set_autostart_entry(false, exe));
  EXPECT_EQ(platform::autostart_entry_enabled().value(), false);
  ASSERT_TRUE(platform::set_autostart_entry(true, exe));
  EXPECT_EQ(platform::autostart_entry_enabled().value(), true);
  wchar_t value[512] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, windows::autostart_key, windows::autostart_value, RRF_RT_REG_SZ,
                         nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(value), L"\"C:\\Program Files\\Tamsvelo 앱\\tamsvelo.exe\" --minimized");
  ASSERT_TRUE(platform::set_autostart_entry(false, exe));
  EXPECT_EQ(platform::autostart_entry_enabled().value(), false);
  // Removing what is not there is no failure.
  EXPECT_TRUE(platform::set_autostart_entry(false, exe));
}

// The system's msiexec processes of this session.
int installer_processes() {
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, L"msiexec.exe") == 0) ++count;
  CloseHandle(snapshot);
  return count;
}

TEST(WindowsProgram, OwnPathAndHeldInstaller) {
  auto self = platform::self_exe();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::is_regular_file(*self)) << self->string();
  EXPECT_EQ(self->extension(), ".exe");

  // Held, the installer exists but has not run; never let go, it is ended with its holder and the
  // package is left as it was.
  TempDir dir;
  const fs::path package = dir.path() / ".tamsvelo.exe.download-1";
  write_file(package, "not run");
  const int before = installer_processes();
  ASSERT_GE(before, 0);
  {
    auto held = platform::hold_installer(package, dir.path(), "passive");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(installer_processes(), before + 1);
  }
  for (int i = 0; i < 100 && installer_processes() != before; ++i) Sleep(50);
  EXPECT_EQ(installer_processes(), before);
  EXPECT_EQ(read_file(package), "not run");
  // A mode the installer has no switch for starts nothing.
  auto refused = platform::hold_installer(package, dir.path(), "quiet");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "알 수 없는 설치 방식입니다: quiet");
  EXPECT_EQ(installer_processes(), before);
}

TEST(WindowsSingleInstance, MessageReachesThePipeOfTheRunningInstance) {
  auto path = platform::instance_socket_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->native().starts_with(L"\\\\.\\pipe\\")) << path->string();
  EXPECT_NE(path->native().find(windows::widen(windows::current_user_sid())), std::wstring::npos);
  EXPECT_FALSE(platform::hand_over_to_running_instance(*path, "nobody listens\n"));

  HANDLE server = CreateNamedPipeW(path->c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string received;
  std::thread instance([&] {
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buffer[256];
    DWORD got = 0;
    while (received.find('\n') == std::string::npos && ReadFile(server, buffer, sizeof buffer, &got, nullptr) && got)
      received.append(buffer, got);
    DWORD written = 0;
    WriteFile(server, "ok\n", 3, &written, nullptr);
    FlushFileBuffers(server);
    DisconnectNamedPipe(server);
  });
  const std::string message = R"({"args":["tamsvelo.exe","tamsvelo://callback?code=1"],"cwd":"C:\\"})" "\n";
  EXPECT_TRUE(platform::hand_over_to_running_instance(*path, message));
  instance.join();
  CloseHandle(server);
  EXPECT_EQ(received, message);
}

}  // namespace
}  // namespace tamsvelo
