/*
 * Exercises append_log_line against a real folder: each line is written as "[seconds since the
 * epoch] text", a file past the size limit is started afresh, a missing or absent folder drops the
 * line without creating anything, and lines appended from several threads at once come out whole.
 * Each test reads the file back in full and matches it against a pattern or counts.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "log/log.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo {
namespace {
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// dir() names the same folder the FakeApp is given, and SetUp creates it so that appends have
// somewhere to write.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir()); }
  std::filesystem::path dir() const { return tmp.path() / "app"; }
  std::filesystem::path file() const { return dir() / "tamsvelo.log"; }
  TempDir tmp;
  FakeApp app{tmp.path() / "app"};
};

TEST_F(LogTest, LineFormatAndEmbeddedNewline) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  append_log_line(app.data_dir(), "첫 줄");
  append_log_line(app.data_dir(), "a\nb");
  const std::string text = read_file(file());
  std::smatch m;
  // The embedded newline is written as it is, so "b" stands on a line of its own with no timestamp
  // prefix.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d+)\] 첫 줄\n\[\d+\] a\nb\n)"))) << text;
  EXPECT_GE(std::stoll(m[1]), before);
}

TEST_F(LogTest, SizeLimitIsInclusive) {
  write_file(file(), std::string(1'000'000, 'x'));
  append_log_line(app.data_dir(), "kept");
  // A file of exactly 1,000,000 bytes is still appended to; one byte more and the next line
  // replaces its contents.
  EXPECT_GT(read_file(file()).size(), 1'000'000u);

  write_file(file(), std::string(1'000'001, 'x'));
  append_log_line(app.data_dir(), "fresh");
  const std::string text = read_file(file());
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_NE(text.find("] fresh\n"), std::string::npos);
}

TEST_F(LogTest, MissingFolderOrNoFolderDropsTheLineQuietly) {
  FakeApp not_yet{tmp.path() / "never-saved"};
  append_log_line(not_yet.data_dir(), "lost");
  // The line is dropped and the folder is not created.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "never-saved"));
  FakeApp none{std::nullopt};
  append_log_line(none.data_dir(), "lost");  // must simply return
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  constexpr int threads = 8, lines = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Each thread writes one letter repeated 200 + 37·t times, so any interleaving breaks the
      // one-letter pattern below.
      const std::string body(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < lines; ++i) append_log_line(app.data_dir(), body);
    });
  for (auto& w : workers) w.join();

  std::istringstream in(read_file(file()));
  std::string line;
  int count = 0;
  const std::regex shape(R"(\[\d+\] ([a-z])\1*)");
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, shape)) << "mixed line: " << line.substr(0, 80);
    ++count;
  }
  // 8 threads × 300 lines gives 2400 whole lines, none lost.
  EXPECT_EQ(count, threads * lines);
}

TEST_F(LogTest, LinesBeforeTheFolderIsKnownAreDropped) {
  // Before the setup hook knows the data folder nothing is written and nothing fails.
  append_log_line(std::nullopt, "early");
  append_log_line(dir(), "late");
  const std::string text = read_file(file());
  EXPECT_EQ(text.find("early"), std::string::npos);
  EXPECT_NE(text.find("late"), std::string::npos);
}

}  // namespace
}  // namespace tamsvelo
