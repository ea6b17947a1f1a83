/*
 * Checks the fixed application context built from an empty argument: product and version, the main
 * window's size, the updater endpoint, key and install mode, and the capability rule on window
 * labels, local origin and operations. It also covers the schemes the URL opener accepts and the
 * version text format. The updater settings the program uses for its own runs are compared field
 * by field with that same context.
 */
#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "build_settings.hpp"

namespace tamsvelo {
namespace {

TEST(AppContext, FixedValues) {
  AppContext c = build_app_context({});
  EXPECT_EQ(c.app.product_name, "Tamsvelo");
  EXPECT_EQ(c.app.version, "0.3.5");
  EXPECT_EQ(c.app.identifier, build::app_id);
  EXPECT_EQ(c.app.description, "Tamsvelo 원격 데스크톱");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.page, "/index.html");
  EXPECT_EQ(c.main_window.title, "Tamsvelo");
  EXPECT_EQ(c.main_window.width, 1200);
  EXPECT_EQ(c.main_window.height, 780);
  EXPECT_EQ(c.main_window.min_width, 800);
  EXPECT_EQ(c.main_window.min_height, 560);
  EXPECT_FALSE(c.main_window.centered);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // The endpoint is built from the build's default server and must use https.
  EXPECT_EQ(c.updater.endpoints[0], std::string(build::default_server) + "/update/latest.json");
  EXPECT_EQ(c.updater.endpoints[0].rfind("https://", 0), 0u);
  // Only the key's length, 152 characters, is pinned.
  EXPECT_EQ(c.updater.public_key.size(), 152u);
  EXPECT_EQ(c.updater.install_mode, "passive");

  // The program's own update runs take the updater's settings from the context, the install mode
  // included, and the running version.
  struct End final : ProgramEnd {
    // end_with does nothing here. The test only checks that this same pointer is carried into the
    // UpdaterConfig.
    Status end_with(std::function<void()>) override { return {}; }
  };
  auto ending = std::make_shared<End>();
  UpdaterConfig u = program_updater_config(nullptr, ending);
  EXPECT_EQ(u.endpoint, c.updater.endpoints[0]);
  EXPECT_EQ(u.public_key, c.updater.public_key);
  EXPECT_EQ(u.install_mode, "passive");
  EXPECT_EQ(u.current_version, c.app.version);
  EXPECT_EQ(u.ending, ending);
}

// Only local pages may call, and only from the label main or a label beginning with "view-".
// Matching is case-sensitive and anchored at the start, so "mainx" and "xview-1" fail.
// process_exit, autostart operations and unknown names are refused even for main.
TEST(AppContext, CapabilityRule) {
  CapabilitySet caps = build_app_context({}).capabilities;
  struct Case {
    std::string label;
    bool local;
    std::string_view op;
    bool allowed;
  } cases[] = {
      {"main", true, op::app_version, true},
      {"main", true, op::webview_create, true},
      {"view-123456789-0-1712345678901", true, op::webview_create, true},
      {"view-", true, op::window_set_fullscreen, true},
      {"view-x", true, op::event_listen, true},
      {"main", false, op::app_version, false},          // a remote page
      {"view-x", false, op::window_close, false},
      {"other", true, op::event_listen, false},         // any other label
      {"other", true, op::app_version, false},
      {"Main", true, op::app_version, false},
      {"mainx", true, op::app_version, false},
      {"xview-1", true, op::app_version, false},
      {"view", true, op::app_version, false},
      {"main", true, op::process_exit, false},          // `quit` is the only way out
      {"main", true, "autostart:enable", false},        // start at logon is native only
      {"main", true, "no-such-op", false},
      {"main", true, op::opener_open_url, true},
      {"main", true, op::process_restart, true},
      {"view-9", true, op::event_emit_to, true},
      {"other", true, op::event_emit, false},
      {"main", true, op::updater_check, true},
      {"main", true, op::updater_download_and_install, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caps.allows(c.label, c.local, c.op), c.allowed) << c.label << " " << c.local << " " << c.op;
}

// http, https, mailto and tel pass, with the scheme compared case-insensitively. file, javascript,
// the app's own scheme, ftp and text without a scheme are refused.
TEST(AppContext, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/x", true}, {"http://127.0.0.1:8080/", true}, {"HTTPS://A", true},
      {"mailto:a@b.c", true},          {"tel:+821012345678", true},      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},  {"tamsvelo://app/index.html", false}, {"ftp://x", false},
      {"", false},                     {":x", false},                    {"no-scheme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

// A version is exactly three dot-separated decimal numbers with no leading zeros, prefix or
// suffix.
TEST(AppContext, VersionText) {
  for (auto v : {"0.3.5", "1.0.0", "10.20.30"}) EXPECT_TRUE(valid_version(v)) << v;
  for (auto v : {"", "0.3", "0.3.5.1", "0.3.x", "01.2.3", "1..2", "1.2.3-beta", "v1.2.3"})
    EXPECT_FALSE(valid_version(v)) << v;
}

}  // namespace
}  // namespace tamsvelo
