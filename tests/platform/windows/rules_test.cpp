// The Windows layer's plain rules: command-line quoting, the keyboard hook's decision and the
// hardware pipeline's arithmetic and texts. They need no Windows, so they run on every host.
#include <gtest/gtest.h>

#include <vector>

#include "platform/windows/command_line.hpp"
#include "platform/windows/key_hook_rules.hpp"
#include "platform/windows/pipeline_rules.hpp"
#include "stream/input/input_records.hpp"

namespace tamsvelo::windows {
namespace {

// What the C runtime (and CommandLineToArgvW) makes of an argument, for checking the quoting
// against the splitting rules rather than against a copy of the quoting code.
std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
}

TEST(CommandLine, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> args = {"--kbd-hook", "", "two words", "tab\there", "say \"hi\"",
                                         "C:\\path with space\\", "trailing\\\\", "\\\"", "a\\b\\c",
                                         "한글 인자", "\"", "\\\\server\\share"};
  const std::string line = command_line("C:\\Program Files\\Tamsvelo\\tamsvelo.exe", args);
  ASSERT_EQ(line.rfind("\"C:\\Program Files\\Tamsvelo\\tamsvelo.exe\" ", 0), 0u) << line;
  std::vector<std::string> split = split_arguments(line.substr(line.find("\" ") + 2));
  EXPECT_EQ(split, args);
}

TEST(CommandLine, PlainArgumentsStayBare) {
  EXPECT_EQ(quote_argument("--minimized"), "--minimized");
  EXPECT_EQ(quote_argument("C:\\dir\\"), "C:\\dir\\");
  EXPECT_EQ(quote_argument(""), "\"\"");
  EXPECT_EQ(quote_argument("a b\\"), "\"a b\\\\\"");
}

TEST(CommandLine, InstallerLineFromTheInstallMode) {
  const std::string msiexec = "C:\\windows\\system32\\msiexec.exe";
  const std::string package = "C:\\Users\\Kim Min\\AppData\\Local\\Programs\\Tamsvelo\\.tamsvelo.exe.download-0a1b";
  const std::string folder = "C:\\Users\\Kim Min\\AppData\\Local\\Programs\\Tamsvelo";
  struct Case {
    std::string package, folder, mode;
    std::string expected;  // the line, or the failure text
    bool ok;
  };
  const Case cases[] = {
      {package, folder, "passive",
       "\"" + msiexec + "\" /i \"" + package + "\" /passive /norestart INSTALLDIR=\"" + folder + "\" START_PROGRAM=1", true},
      // A share and a folder of Hangul letters pass as they are; a backslash is no escape there.
      {"\\\\nas\\홈\\pkg.msi", "D:\\", "passive",
       "\"" + msiexec + "\" /i \"\\\\nas\\홈\\pkg.msi\" /passive /norestart INSTALLDIR=\"D:\\\" START_PROGRAM=1", true},
      {package, folder, "", "알 수 없는 설치 방식입니다: ", false},
      {package, folder, "quiet", "알 수 없는 설치 방식입니다: quiet", false},
      {package, folder, "Passive", "알 수 없는 설치 방식입니다: Passive", false},
      // Nothing can close the quotes early or start another switch.
      {"C:\\a\" /qn X=\"", folder, "passive", "설치 관리자에 넘길 수 없는 경로입니다: C:\\a\" /qn X=\"", false},
      {package, "C:\\a\nb", "passive", "설치 관리자에 넘길 수 없는 경로입니다: C:\\a\nb", false},
      {"pkg.msi", folder, "passive", "설치 관리자에 넘길 수 없는 경로입니다: pkg.msi", false},
      {package, "", "passive", "설치 관리자에 넘길 수 없는 경로입니다: ", false},
      {package, "/i", "passive", "설치 관리자에 넘길 수 없는 경로입니다: /i", false},
  };
  for (const auto& c : cases) {
    auto line = installer_command_line(msiexec, c.package, c.folder, c.mode);
    ASSERT_EQ(line.ok(), c.ok) << c.package << " | " << c.folder << " | " << c.mode;
    EXPECT_EQ(c.ok ? *line : line.error(), c.expected);
  }
}

constexpr std::uint64_t window = 65552;
std::uint32_t no_mapping(std::uint32_t) {
  ADD_FAILURE() << "the virtual key was mapped although the event carries a scan code";
  return 0;
}

TEST(KeyHookRules, KeysOfAWatchedWindowAreTakenAndReported) {
  struct Case {
    const char* what;
    LowLevelKey key;
    KeyReport report;
  };
  const Case cases[] = {
      {"A pressed", {0x41, 30, 0, 0}, {window, 30, false, false}},
      {"A released", {0x41, 30, llkhf_up, 0}, {window, 30, false, true}},
      {"right Ctrl", {0xA3, 29, llkhf_extended, 0}, {window, 29, true, false}},
      {"injected by someone else", {0x41, 30, llkhf_injected, own_input_tag + 1}, {window, 30, false, false}},
      {"our tag but typed", {0x41, 30, 0, own_input_tag}, {window, 30, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HookVerdict v = decide_key(c.key, window, true, no_mapping);
    EXPECT_TRUE(v.swallow);
    ASSERT_TRUE(v.report);
    EXPECT_EQ(*v.report, c.report);
  }
}

TEST(KeyHookRules, EverythingElsePasses) {
  bool asked = false;
  auto mapping = [&](std::uint32_t) {
    asked = true;
    return 0u;
  };
  const LowLevelKey a{0x41, 30, 0, 0};
  EXPECT_EQ(decide_key(a, window, false, mapping), HookVerdict{}) << "window not watched";
  EXPECT_EQ(decide_key(a, window, std::nullopt, mapping), HookVerdict{}) << "list busy";
  const LowLevelKey ours{0x41, 30, llkhf_injected, own_input_tag};
  EXPECT_EQ(decide_key(ours, window, true, mapping), HookVerdict{}) << "our own injected key";
  EXPECT_FALSE(asked);
  const LowLevelKey unmapped{0xFF, 0, 0, 0};
  EXPECT_EQ(decide_key(unmapped, window, true, mapping), HookVerdict{}) << "no scan code at all";
  EXPECT_TRUE(asked);
}

TEST(KeyHookRules, ZeroScanCodeIsTakenFromTheVirtualKey) {
  std::uint32_t asked_for = 0;
  auto mapping = [&](std::uint32_t vk) {
    asked_for = vk;
    return 0xE05Bu;  // left Windows key: E0 5B
  };
  HookVerdict v = decide_key({0x5B, 0, 0, 0}, window, true, mapping);
  EXPECT_EQ(asked_for, 0x5Bu);
  ASSERT_TRUE(v.report);
  EXPECT_EQ(*v.report, (KeyReport{window, 91, true, false}));
  // A mapping without the E0 prefix keeps the event's own extended flag.
  v = decide_key({0x2E, 0, llkhf_extended | llkhf_up, 0}, window, true, [](std::uint32_t) { return 0x53u; });
  ASSERT_TRUE(v.report);
  EXPECT_EQ(*v.report, (KeyReport{window, 0x53, true, true}));
}

TEST(PipelineRules, FailuresCarryTheCodeAndTheWorkersDecision) {
  Failure invalid = setup_failure("매개 변수가 틀립니다.\r\n", e_invalidarg);
  EXPECT_EQ(invalid.text, "매개 변수가 틀립니다. (0x80070057)");
  EXPECT_EQ(invalid.kind, FailureKind::invalid_argument);
  Failure not_implemented = setup_failure("Not implemented", 0x80004001);
  EXPECT_EQ(not_implemented.text, "Not implemented (0x80004001)");
  EXPECT_EQ(not_implemented.kind, FailureKind::other);
  // The same code in the frame loop is a restart, never an invalid-argument retry.
  Failure lost = frame_failure("", e_invalidarg);
  EXPECT_EQ(lost.text, "0x80070057");
  EXPECT_EQ(lost.kind, FailureKind::restartable);
  EXPECT_EQ(frame_failure("Access lost.", 0x887A0026).text, "Access lost. (0x887A0026)");

  EXPECT_EQ(no_monitor_failure().text, "모니터 없음 (0x80004005)");
  EXPECT_EQ(no_monitor_failure().kind, FailureKind::other);
  EXPECT_EQ(no_encoder_failure().text, "하드웨어 H.264 인코더 없음 (0xC00D36D5)");
  EXPECT_EQ(no_encoder_failure().kind, FailureKind::other);
}

TEST(PipelineRules, OutputChoice) {
  const std::vector<OutputOrigin> left_of_primary = {{-1920, 0}, {0, 0}, {1920, -200}};
  EXPECT_EQ(choose_output(0, left_of_primary), 0u);
  EXPECT_EQ(choose_output(2, left_of_primary), 2u);
  EXPECT_EQ(choose_output(3, left_of_primary), 1u) << "beyond the list: the primary";
  EXPECT_EQ(choose_output(~std::uint64_t{0}, left_of_primary), 1u);
  EXPECT_EQ(choose_output(5, {{100, 0}, {0, 100}}), 0u) << "no primary: the first";
  EXPECT_EQ(choose_output(0, {}), std::nullopt);
}

TEST(PipelineRules, SampleClockAt60PerSecond) {
  EXPECT_EQ(sample_time(0), 0);
  EXPECT_EQ(sample_time(1), 166'666);
  EXPECT_EQ(sample_time(2), 333'333);
  EXPECT_EQ(sample_time(3), 500'000);
  EXPECT_EQ(sample_time(60), 10'000'000);
  // A day of frames keeps exact time: no drift from adding the rounded duration.
  EXPECT_EQ(sample_time(60ull * 86'400), 864'000'000'000);
  EXPECT_EQ(sample_duration, 166'666);
}

TEST(PipelineRules, EncoderNameAndReadyLine) {
  EXPECT_EQ(encoder_name(std::nullopt), "?");
  EXPECT_EQ(encoder_name(u"NVIDIA H.264 Encoder MFT"), "NVIDIA H.264 Encoder MFT");
  EXPECT_EQ(encoder_name(u"인코더 \U0001F600"), "인코더 \xF0\x9F\x98\x80");
  EXPECT_EQ(encoder_name(std::u16string(u"ab") + char16_t(0xD800)), "") << "unpaired high surrogate";
  EXPECT_EQ(encoder_name(std::u16string(1, char16_t(0xDC00)) + u"x"), "") << "lone low surrogate";
  EXPECT_EQ(ready_line(5120, 1440, 3840, 1080, "Intel® Quick Sync Video H.264 Encoder MFT"),
            "화면 5120×1440 → 전송 3840×1080 · 인코더 Intel® Quick Sync Video H.264 Encoder MFT");
}

TEST(PipelineRules, RingSendsTheLatestImageAgainOnAStillScreen) {
  TextureRing ring;
  using C = TextureRing::Capture;
  // A new image in slot 0, then three still frames: each copies the latest image on.
  EXPECT_EQ(ring.capture(true), (C{0, std::nullopt}));
  ring.advance();
  EXPECT_EQ(ring.capture(false), (C{1, 0}));
  ring.advance();
  EXPECT_EQ(ring.capture(false), (C{2, 1}));
  ring.advance();
  EXPECT_EQ(ring.capture(true), (C{3, std::nullopt}));
  ring.advance();
  // Wraps around after four slots; the latest image is now in slot 3.
  EXPECT_EQ(ring.current(), 0u);
  EXPECT_EQ(ring.latest(), 3u);
  EXPECT_EQ(ring.capture(false), (C{0, 3}));
  ring.advance();
  EXPECT_EQ(ring.capture(true), (C{1, std::nullopt}));
}

TEST(PipelineRules, FirstStillFrameNeedsNoCopy) {
  // Slot 0 is the latest-image slot from the start: the very first frame without a new image
  // is converted from it as it is.
  TextureRing ring;
  EXPECT_EQ(ring.capture(false), (TextureRing::Capture{0, std::nullopt}));
}

}  // namespace
}  // namespace tamsvelo::windows
