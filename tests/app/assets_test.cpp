/*
 * Checks the front-end files compiled into the program against the built folder named by
 * TAMSVELO_WEB_DIST. The table must hold exactly those files, and each entry must decompress to
 * the file's bytes. Lookups must be exact, damaged brotli streams must be refused, and the page
 * must link the built script and style sheet. It also checks the content type chosen for each
 * extension.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "app/assets.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo {
namespace {
namespace fs = std::filesystem;

// Paths are made relative to the folder, forward-slashed and given a leading "/", the same form as
// the table's paths. For example, dist/assets/x.js becomes /assets/x.js.
std::set<std::string> built_paths() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(TAMSVELO_WEB_DIST))
    if (e.is_regular_file()) out.insert("/" + fs::relative(e.path(), TAMSVELO_WEB_DIST).generic_string());
  return out;
}

TEST(Assets, TableHoldsExactlyTheBuiltFiles) {
  std::set<std::string> table;
  for (const auto& f : embedded_assets()) table.insert(std::string(f.path));
  EXPECT_EQ(table, built_paths());
  // The count is pinned at five so that a file added to or lost from the build fails here as well
  // as in the set comparison.
  ASSERT_EQ(table.size(), 5u);
  // index.html, one module script, one style sheet and two SVG images.
  int html = 0, js = 0, css = 0, svg = 0;
  for (const auto& p : table) {
    html += p == "/index.html";
    js += std::regex_match(p, std::regex("/assets/index-[A-Za-z0-9_-]+\\.js"));
    css += std::regex_match(p, std::regex("/assets/index-[A-Za-z0-9_-]+\\.css"));
    svg += p.ends_with(".svg");
  }
  EXPECT_EQ(html, 1);
  EXPECT_EQ(js, 1);
  EXPECT_EQ(css, 1);
  EXPECT_EQ(svg, 2);
}

TEST(Assets, EveryEntryDecompressesToItsFile) {
  for (const auto& f : embedded_assets()) {
    auto plain = lookup_asset(embedded_assets(), f.path);
    ASSERT_TRUE(plain) << f.path;
    EXPECT_EQ(*plain, testing::read_file(fs::path(TAMSVELO_WEB_DIST) / std::string(f.path).substr(1))) << f.path;
    // plain_size must match the decompressed length, not just the byte comparison above.
    EXPECT_EQ(plain->size(), f.plain_size);
    EXPECT_LT(f.brotli_size, f.plain_size) << f.path;  // stored compressed
  }
}

// Lookup is an exact, case-sensitive match on the full path. It has no index fallback for "/",
// needs the leading slash, does no path normalising, and does not match a name without its hash.
TEST(Assets, UnknownPathsFindNothing) {
  for (auto p : {"/", "", "/index.htm", "index.html", "/INDEX.HTML", "/assets/", "/../index.html",
                 "/favicon.svg/", "/assets/index.js"})
    EXPECT_FALSE(lookup_asset(embedded_assets(), p)) << p;
}

TEST(Assets, PageLinksTheBuiltFiles) {
  auto html = lookup_asset(embedded_assets(), "/index.html");
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html->find("type=\"image/svg+xml\""), std::string::npos);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html->find("width=device-width, initial-scale=1.0"), std::string::npos);
  EXPECT_NE(html->find("<title>Tamsvelo</title>"), std::string::npos);
  for (const auto& f : embedded_assets()) {
    std::string p(f.path);
    if (p.ends_with(".js") || p.ends_with(".css")) {
      EXPECT_NE(html->find(p), std::string::npos) << p;
    }
  }
  EXPECT_NE(html->find("type=\"module\" crossorigin"), std::string::npos);
}

TEST(Assets, DamagedStreamsAreRefused) {
  const EmbeddedFile& first = embedded_assets()[0];
  std::vector<unsigned char> bytes(first.brotli, first.brotli + first.brotli_size);
  EXPECT_TRUE(brotli_decode(bytes));
  // Half a stream, one extra byte after a valid stream, and arbitrary bytes must all fail, so
  // decoding requires the stream to end exactly where the data does.
  EXPECT_FALSE(brotli_decode(std::span(bytes).first(bytes.size() / 2)));  // cut short
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(brotli_decode(longer));  // trailing bytes
  EXPECT_FALSE(brotli_decode(std::vector<unsigned char>{0xff, 0xff, 0xff, 0xff}));
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/index-a.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-a.css"), "text/css");
  EXPECT_EQ(mime_type_for("/favicon.svg"), "image/svg+xml");
}

}  // namespace
}  // namespace tamsvelo
