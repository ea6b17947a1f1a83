// The self-updater against the loopback test service over HTTPS: the manifest, the version check,
// the signed package, the installation into a temporary install folder and the restart request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <mutex>
#include <thread>

#include "api/http_client.hpp"
#include "support/fake_app.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "support/tls_front.hpp"
#include "update/minisign_tool.hpp"
#include "update/release_comment.hpp"
#include "update/self_update.hpp"
#include "update/update_trial.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeApp;
using testing::MinisignKey;
using testing::TempDir;
using testing::TestService;
using testing::TlsFront;
using namespace std::chrono_literals;

template <class T>
T run(asio::awaitable<T> task) {
  // Drives the awaitable to its end through the support helper and returns its value.
  return testing::run_awaitable(std::move(task));
}

const std::string old_program = "#!/bin/sh\necho old\n";
// About 200 KB, more than the 1000- and 100000-byte limits set below, so those downloads overflow.
const std::string new_program = "#!/bin/sh\necho new 0.3.6\n" + std::string(200000, '#') + "\n";

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_dir);
    fs::create_directories(dir.path() / "data");
    // Each test starts from an install folder holding only the old program, mode 0755, with the
    // package kept outside it.
    testing::write_file(executable, old_program);
    ::chmod(executable.c_str(), 0755);
    testing::write_file(package, new_program);
  }

  // The manifest the service serves, with the package at `url` signed by `signature`.
  void serve(const std::string& version, std::string url = "", std::string signature = "",
             json routes = json::object()) {
    // By default the package is offered over HTTPS through the front.
    if (url.empty()) url = front.base_url() + "/pkg/tamsvelo";
    if (signature.empty()) signature = release_signature(version);
    // An entry for another platform sits beside this one, so the updater has to pick its own by
    // update_platform_key.
    json manifest = {{"version", version},
                     {"notes", "새 기능"},
                     {"pub_date", "2026-12-16T00:00:00Z"},
                     {"platforms",
                      {{std::string(update_platform_key), {{"url", url}, {"signature", signature}}},
                       {"windows-x86_64", {{"url", "https://example.com/setup.exe"}, {"signature", "x"}}}}}};
    testing::write_file(dir.path() / "latest.json", manifest.dump());
    // configure replaces the whole configuration, so each call also drops routes set by an earlier
    // one.
    service.configure({{"files",
                        {{"/update/latest.json", {{"path", (dir.path() / "latest.json").string()}}},
                         {"/pkg/tamsvelo", {{"path", package.string()}}}}},
                       {"routes", routes}});
  }

  // The package signed as the release `version` of this platform.
  std::string release_signature(const std::string& version, bool legacy = false) {
    // The trusted comment comes from release_trusted_comment for this version and platform; the
    // failure cases below show other comments refused.
    return key.sign(package, legacy, release_trusted_comment(version, update_platform_key));
  }

  // Version 0.3.5 is the one every test compares against.
  UpdaterConfig config() {
    UpdaterConfig c;
    c.endpoint = front.base_url() + "/update/latest.json";
    c.public_key = key.public_key();
    c.current_version = "0.3.5";
    // The client trusts the front's certificate, so both the manifest and the package are fetched
    // over HTTPS.
    c.http = std::make_shared<HttpClient>(front.trusting_client_context(), 30s);
    c.executable = executable;
    return c;
  }

  std::vector<std::string> install_folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_dir)) names.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Nothing but the program in the install folder: no temporary file left behind.
  void expect_install_folder_holds_only_the_program() {
    EXPECT_EQ(install_folder(), std::vector<std::string>{"tamsvelo"});
  }
  // After an installation: the program and the one it replaced, kept until the new one reports in.
  void expect_new_program_with_the_old_one_kept() {
    EXPECT_EQ(testing::read_file(executable), new_program);
    EXPECT_EQ(install_folder(), (std::vector<std::string>{".tamsvelo.previous", "tamsvelo"}));
    EXPECT_EQ(testing::read_file(previous_program_path(executable)), old_program);
    // report_in claims the trial and removes the kept program, so only the new one is left.
    EXPECT_TRUE(report_in(executable));
    expect_install_folder_holds_only_the_program();
  }
  bool package_was_fetched() {
    // requests() leaves out the admin calls, so any request for this target is the updater's.
    for (const auto& r : service.requests())
      if (r["target"] == "/pkg/tamsvelo") return true;
    return false;
  }

  // Runs the remote update to its end; the lines sent and whether the channel was open.
  std::vector<json> remote_update(UpdaterConfig c, bool channel_open = true) {
    std::vector<json> sent;
    // With the channel closed, send records nothing and answers false; the lines are then only
    // logged.
    auto send = [&](std::string text) {
      if (channel_open) sent.push_back(json::parse(text));
      return channel_open;
    };
    run([&]() -> asio::awaitable<int> {
      // dev-9 comes back as the to field of every line sent.
      co_await run_remote_update(std::move(c), app->ports(), "dev-9", send, 20ms);
      co_return 0;
    }());
    return sent;
  }

  static std::vector<std::string> lines(const std::vector<json>& sent) {
    std::vector<std::string> out;
    // Each sent line carries its text in data.msg.
    for (const auto& s : sent) out.push_back(s["data"]["msg"]);
    return out;
  }
  std::string log() { return testing::read_file(dir.path() / "data" / "tamsvelo.log"); }

  TempDir dir;
  MinisignKey key{dir.path() / "keys"};
  fs::path install_dir = dir.path() / "install";
  fs::path executable = install_dir / "tamsvelo";
  fs::path package = dir.path() / "tamsvelo-0.3.6";
  TestService service;
  TlsFront front{service.port()};
  // Order matters: the key lives inside dir, and front needs the service's port, so service is
  // built before front and destroyed after it.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(dir.path() / "data");
};

TEST_F(Updater, OnlyAGreaterVersionIsAnUpdate) {
  // 0.3.5+build.2 counts, since build metadata ranks it above 0.3.5; a pre-release of 0.3.5 ranks
  // below it and does not.
  const std::pair<std::string, bool> cases[] = {
      {"0.3.5", false}, {"0.3.4", false}, {"0.3.5-beta", false}, {"0.2.99", false}, {"0.3.5+build.2", true},
      {"0.3.6-rc.1", true}, {"0.3.6", true}, {"1.0.0", true},
  };
  for (const auto& [version, update] : cases) {
    SCOPED_TRACE(version);
    serve(version);
    auto updater = make_updater(config());
    ASSERT_TRUE(updater) << updater.error();
    // The outer result says the check worked; the inner optional says whether there is an update.
    auto release = run(check_for_update(*updater));
    ASSERT_TRUE(release) << release.error();
    ASSERT_EQ(release->has_value(), update);
    if (update) {
      EXPECT_EQ((*release)->version, version);
      EXPECT_EQ((*release)->url, front.base_url() + "/pkg/tamsvelo");
      // release_json carries the running version beside the release's version, date and notes.
      EXPECT_EQ(release_json(**release, "0.3.5"),
                json({{"version", version}, {"currentVersion", "0.3.5"}, {"date", "2026-12-16T00:00:00Z"},
                      {"body", "새 기능"}}));
    }
  }
}

TEST_F(Updater, NoUpdateAnswersNullAndTellsTheDevice) {
  serve("0.3.5");
  auto r = run(update_self(config(), app->ports()));
  ASSERT_TRUE(r) << r.error();
  // No update answers JSON null rather than a failure.
  EXPECT_EQ(*r, json(nullptr));

  auto sent = remote_update(config());
  EXPECT_EQ(lines(sent), (std::vector<std::string>{"최신 버전 확인 중…", "새 버전이 있으면 설치 후 자동으로 다시 접속합니다",
                                                   "이미 최신 버전입니다"}));
  // The line was parsed and dumped again, and nlohmann's default object keeps keys sorted, so this
  // checks content and key names rather than the order sent.
  EXPECT_EQ(sent[0].dump(), R"({"data":{"kind":"update-status","msg":"최신 버전 확인 중…"},"to":"dev-9","type":"signal"})");
  const std::string logged = log();
  // Each line also reaches the log, after a closing bracket and ending in a newline.
  for (const auto& line : lines(sent)) EXPECT_NE(logged.find("] " + line + "\n"), std::string::npos) << line;
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_EQ(testing::read_file(executable), old_program);
  // The check stops at the manifest.
  EXPECT_FALSE(package_was_fetched());
}

TEST_F(Updater, FailuresReachTheUserAsTheUpdatersText) {
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::string text;  // the failure text begins with this
  };
  // Only the 500 case expects the URL in its text.
  const std::string manifest_url = front.base_url() + "/update/latest.json";
  const Case cases[] = {
      {"manifest answers 500",
       [&] { serve("0.3.6", "", "", {{"GET /update/latest.json", {{"status", 500}}}}); },
       "업데이트 정보를 가져오지 못했습니다: HTTP status server error (500 Internal Server Error) for url (" +
           manifest_url + ")"},
      {"manifest missing", [&] { service.configure(json::object()); },
       "업데이트 정보를 가져오지 못했습니다: HTTP status client error (404 Not Found)"},
      {"manifest not JSON",
       [&] { serve("0.3.6", "", "", {{"GET /update/latest.json", {{"body", "<html>"}}}}); },
       "업데이트 정보가 올바르지 않습니다: JSON 객체가 아닙니다"},
      {"version not semantic", [&] { serve("0.3"); }, "업데이트 정보가 올바르지 않습니다: version이 시맨틱 버전이 아닙니다 (0.3)"},
      {"no entry for this platform",
       [&] {
         // The route answers this JSON in place of the served manifest file, listing only another
         // platform.
         serve("0.3.6", "", "",
               {{"GET /update/latest.json",
                 {{"json", {{"version", "0.3.6"}, {"platforms", {{"windows-x86_64", {{"url", "https://x/"}}}}}}}}}});
       },
       "이 플랫폼(" + std::string(update_platform_key) + ")용 업데이트가 없습니다"},
      {"package signed with another key",
       [&] {
         // A valid signature whose key id is not the configured key's.
         serve("0.3.6", "",
               MinisignKey(dir.path() / "other").sign(package, false, release_trusted_comment("0.3.6", update_platform_key)));
       },
       "업데이트 파일의 서명을 확인할 수 없습니다: 다른 키로 만든 서명입니다"},
      {"package altered after signing",
       [&] {
         // Signed before the package changes, so the signature covers bytes that are no longer
         // served.
         const std::string signature = release_signature("0.3.6");
         testing::write_file(package, new_program + "\n# one more line");
         serve("0.3.6", "", signature);
       },
       "업데이트 파일의 서명을 확인할 수 없습니다: 파일 서명이 맞지 않습니다"},
      {"package over plain http",
       [&] { serve("0.3.6", service.base_url() + "/pkg/tamsvelo"); },
       "업데이트 파일을 내려받지 못했습니다: " + https_only_text(service.base_url() + "/pkg/tamsvelo")},
      {"package redirected to plain http",
       [&] {
         // The redirect leaves HTTPS for plain HTTP, and it is refused with the same text as a
         // plain HTTP URL.
         serve("0.3.6", front.base_url() + "/pkg/moved", "",
               {{"GET /pkg/moved", {{"status", 302}, {"headers", {{"Location", service.base_url() + "/pkg/tamsvelo"}}}}}});
       },
       "업데이트 파일을 내려받지 못했습니다: " + https_only_text(service.base_url() + "/pkg/tamsvelo")},
      {"package missing", [&] { serve("0.3.6", front.base_url() + "/pkg/none"); },
       "업데이트 파일을 내려받지 못했습니다: HTTP status client error (404 Not Found)"},
      // Signed with the release key, but not this release for this platform.
      {"a signed text file",
       [&] {
         // Signed with the release key but with the default trusted comment, which names no
         // release or platform.
         testing::write_file(package, "just some text, signed by mistake\n");
         serve("0.3.6", "", key.sign(package));
       },
       "업데이트 파일의 서명을 확인할 수 없습니다: 업데이트 파일이 " + std::string(update_platform_key) +
           "용 0.3.6 릴리스가 아닙니다 (서명된 설명: \"tamsvelo test release\")"},
      {"an older release offered as the new one", [&] { serve("0.3.6", "", release_signature("0.3.4")); },
       "업데이트 파일의 서명을 확인할 수 없습니다: 업데이트 파일이 " + std::string(update_platform_key) +
           "용 0.3.6 릴리스가 아닙니다 (서명된 설명: \"product=Tamsvelo version=0.3.4 platform="},
      {"the running release offered as the new one", [&] { serve("0.3.6", "", release_signature("0.3.5")); },
       "업데이트 파일의 서명을 확인할 수 없습니다: 업데이트 파일이 "},
      {"another platform's package",
       [&] { serve("0.3.6", "", key.sign(package, false, release_trusted_comment("0.3.6", "windows-x86_64"))); },
       "업데이트 파일의 서명을 확인할 수 없습니다: 업데이트 파일이 "},
      {"the comment with more after it",
       [&] { serve("0.3.6", "", key.sign(package, false, release_trusted_comment("0.3.6", update_platform_key) + " x")); },
       "업데이트 파일의 서명을 확인할 수 없습니다: 업데이트 파일이 "},
      {"a version that differs only in build metadata",
       [&] { serve("0.3.6", "", release_signature("0.3.6+1")); },
       "업데이트 파일의 서명을 확인할 수 없습니다: 업데이트 파일이 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases rewrite the package, so each starts from the new program again.
    testing::write_file(package, new_program);
    c.set_up();
    auto r = run(update_self(config(), app->ports()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();

    // The remote update sends its two opening lines and then the failure, prefixed to the same
    // text update_self returned.
    auto sent = remote_update(config());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(lines(sent)[2], "업데이트 실패: " + r.error());

    EXPECT_EQ(app->restarts(), 0);
    EXPECT_EQ(testing::read_file(executable), old_program);
    // A failure leaves no staged download behind.
    expect_install_folder_holds_only_the_program();
  }
}

TEST_F(Updater, SettingsThatCannotBeUsed) {
  struct Case {
    std::function<void(UpdaterConfig&)> change;
    std::string text;
  };
  // The plain HTTP endpoint, another scheme, an unreadable key and an unreadable running version;
  // each is refused with exactly this text.
  const Case cases[] = {
      {[&](UpdaterConfig& c) { c.endpoint = service.base_url() + "/update/latest.json"; },
       https_only_text(service.base_url() + "/update/latest.json")},
      {[](UpdaterConfig& c) { c.endpoint = "ftp://x/update/latest.json"; }, https_only_text("ftp://x/update/latest.json")},
      {[](UpdaterConfig& c) { c.public_key = "not a key"; }, "업데이트 공개 키가 올바르지 않습니다"},
      {[](UpdaterConfig& c) { c.current_version = "0.3"; }, "실행 중인 버전을 읽을 수 없습니다: 0.3"},
  };
  serve("0.3.6");
  for (const auto& c : cases) {
    UpdaterConfig cfg = config();
    c.change(cfg);
    auto r = run(update_self(cfg, app->ports()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // Bad settings are refused before any request reaches the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Updater, PackageAndManifestSizeLimits) {
  serve("0.3.6");
  UpdaterConfig c = config();
  // Far below the package's size.
  c.package_limit = 1000;
  auto r = run(update_self(c, app->ports()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "업데이트 파일을 내려받지 못했습니다: response body larger than 1000 bytes");
  c = config();
  // Below the size of the manifest serve writes.
  c.manifest_limit = 100;
  r = run(update_self(c, app->ports()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "업데이트 정보를 가져오지 못했습니다: response body larger than 100 bytes");
  EXPECT_EQ(testing::read_file(executable), old_program);
  expect_install_folder_holds_only_the_program();
}

TEST_F(Updater, APackageWithoutLengthIsBoundedAndNeverHeldWhole) {
  // The service closes the connection to end the body, announcing no length.
  const auto close_delimited = [&](const std::string& body) {
    // Without a length the limit can only be enforced while reading; 300000 bytes against a limit
    // of 100000 must still fail.
    serve("0.3.6", "", "", {{"GET /pkg/tamsvelo", {{"close_delimited", true}, {"body", body}}}});
  };
  close_delimited(std::string(300000, 'x'));
  UpdaterConfig c = config();
  c.package_limit = 100000;
  auto r = run(update_self(c, app->ports()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "업데이트 파일을 내려받지 못했습니다: response body larger than 100000 bytes");
  EXPECT_EQ(testing::read_file(executable), old_program);
  expect_install_folder_holds_only_the_program();

  // Within the limit it installs like any other.
  close_delimited(new_program);
  // With the default limits the close-delimited new program installs.
  r = run(update_self(config(), app->ports()));
  ASSERT_TRUE(r) << r.error();
  expect_new_program_with_the_old_one_kept();
}

TEST_F(Updater, OnlyANewerReleaseIsEverInstalled) {
  // Handed a release directly (as the pages do after their own check), the running one or an older
  // one is refused before anything is fetched.
  serve("0.3.6");
  auto updater = make_updater(config());
  ASSERT_TRUE(updater) << updater.error();
  for (const std::string version : {"0.3.5", "0.3.4", "0.3.5-rc.1", "garbage"}) {
    SCOPED_TRACE(version);
    // Only the version, package URL and signature are filled in; the signature is valid for that
    // version.
    Release release{version, "", "", front.base_url() + "/pkg/tamsvelo", release_signature(version)};
    auto done = run(download_and_install(*updater, release));
    ASSERT_FALSE(done);
    // Even text that is no version at all gets this same refusal.
    EXPECT_EQ(done.error(), "업데이트 설치 실패: " + version + "은(는) 실행 중인 0.3.5보다 새 버전이 아닙니다");
  }
  EXPECT_FALSE(package_was_fetched());
  expect_install_folder_holds_only_the_program();
}

TEST_F(Updater, UpdateSelfInstallsKeepsTheModeAndRestarts) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    testing::write_file(executable, old_program);
    ::chmod(executable.c_str(), legacy ? 0750 : 0755);
    serve("0.3.6", "", release_signature("0.3.6", legacy));
    // Restarts are counted from before this pass, as they add up across the loop.
    const int restarts = app->restarts();
    auto r = run(update_self(config(), app->ports()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json("0.3.6"));
    struct stat st{};
    ASSERT_EQ(::stat(executable.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, legacy ? 0750u : 0755u);
    EXPECT_EQ(app->restarts(), restarts + 1);
    expect_new_program_with_the_old_one_kept();
  }
}

TEST_F(Updater, RemoteUpdateInstallsReportsAndRestartsAfterItsLine) {
  serve("0.3.6");
  // Its last line reports the installed version; the app is then asked to restart once.
  auto sent = remote_update(config());
  EXPECT_EQ(lines(sent), (std::vector<std::string>{"최신 버전 확인 중…", "새 버전이 있으면 설치 후 자동으로 다시 접속합니다",
                                                   "v0.3.6 설치 완료 — 다시 시작합니다"}));
  expect_new_program_with_the_old_one_kept();
  EXPECT_EQ(app->restarts(), 1);
  EXPECT_NE(log().find("] v0.3.6 설치 완료 — 다시 시작합니다\n"), std::string::npos);
}

TEST_F(Updater, LinesForAnEndedConnectionAreOnlyLogged) {
  serve("0.3.5");
  // The device's connection has ended before any line goes out.
  auto sent = remote_update(config(), /*channel_open=*/false);
  EXPECT_TRUE(sent.empty());
  const std::string logged = log();
  // Both the first and the last line are still written to the log.
  EXPECT_NE(logged.find("] 최신 버전 확인 중…\n"), std::string::npos);
  EXPECT_NE(logged.find("] 이미 최신 버전입니다\n"), std::string::npos);
}

TEST_F(Updater, DownloadReportsProgressForThePages) {
  serve("0.3.6");
  auto updater = make_updater(config());
  ASSERT_TRUE(updater) << updater.error();
  auto release = run(check_for_update(*updater));
  ASSERT_TRUE(release && *release);
  std::vector<json> events;
  auto done = run(download_and_install(*updater, **release, [&](const json& e) { events.push_back(e); }));
  ASSERT_TRUE(done) << done.error();
  ASSERT_GE(events.size(), 3u);
  // Started carries the package size as contentLength.
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", new_program.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  std::uint64_t received = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    // The Progress events between Started and Finished add up to the whole package.
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, new_program.size());
  expect_new_program_with_the_old_one_kept();
  // download_and_install does not ask for a restart.
  EXPECT_EQ(app->restarts(), 0);  // the page restarts on its own
}

// The installed program's trial, on a program that leaves a mark when it is started.
TEST(UpdateTrial, ReportingInKeepsTheNewProgramOtherwiseTheOldOneIsBackAndStarted) {
  TempDir dir;
  const fs::path exe = dir.path() / "tamsvelo";
  const fs::path started = dir.path() / "started";
  // The old program leaves the started file when it runs, which shows that a restore also starts
  // it.
  const std::string old_one = "#!/bin/sh\necho old > '" + started.string() + "'\n";
  // The new program does nothing but fail.
  const std::string new_one = "#!/bin/sh\nexit 1\n";
  // Sets up what an installation leaves: the kept previous program beside a new executable.
  const auto install = [&] {
    testing::write_file(previous_program_path(exe), old_one);
    ::chmod(previous_program_path(exe).c_str(), 0755);
    testing::write_file(exe, new_one);
  };
  const auto eventually = [](auto condition) {
    // Polls up to 200 times, 50 ms apart, about 10 seconds in all.
    for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(50ms);
    return condition();
  };
  // The kept program and staged downloads are dot-named files beside the executable in its folder.
  EXPECT_EQ(previous_program_path(exe), dir.path() / ".tamsvelo.previous");
  EXPECT_EQ(staged_package_prefix(exe), ".tamsvelo.download-");
  // With no previous program kept there is no trial to claim.
  EXPECT_FALSE(report_in(exe)) << "no trial, nothing to report";

  // Reported in while the watcher waits: the new program stays, nothing is started.
  install();
  ASSERT_TRUE(watch_update_trial(exe, 2s));
  // Reports in well within the 2-second limit.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(report_in(exe));
  EXPECT_FALSE(fs::exists(previous_program_path(exe)));
  // 3 seconds is past the 2-second limit, so any restore would have happened by now.
  std::this_thread::sleep_for(3s);  // past the watcher's limit
  EXPECT_EQ(testing::read_file(exe), new_one);
  EXPECT_FALSE(fs::exists(started));

  // Never reported in: the old program is back in place and started once more.
  install();
  // A 1-second limit with no report in.
  ASSERT_TRUE(watch_update_trial(exe, 1s));
  EXPECT_TRUE(eventually([&] { return fs::exists(started); })) << "the restored program was not started";
  EXPECT_EQ(testing::read_file(exe), old_one);
  EXPECT_FALSE(fs::exists(previous_program_path(exe)));
  // A late report of the new program finds nothing to claim.
  EXPECT_FALSE(report_in(exe));
  EXPECT_EQ(testing::read_file(exe), old_one);
}

}  // namespace
}  // namespace tamsvelo
