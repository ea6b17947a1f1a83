// Minisign signatures made by the real tool, checked by the updater's verifier.
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "support/temp_dir.hpp"
#include "update/minisign.hpp"
#include "update/minisign_tool.hpp"

namespace tamsvelo {
namespace {
using testing::base64;
using testing::MinisignKey;
using testing::TempDir;

// Line `index` of a signature file's text replaced by `line`.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
  // Splits at each newline, keeps a last piece that has none, and writes every line back with a
  // newline, so the result always ends in one; lines.at throws std::out_of_range when index is
  // past the last line.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string decode(const std::string& b64) {
  // The buffer is as long as the Base64 text, which is more than its decoded bytes; len then trims
  // it to what was decoded.
  std::string out(b64.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(file, data);
    auto parsed = parse_minisign_public_key(key.public_key());
    ASSERT_TRUE(parsed) << parsed.error();
    public_key = *parsed;
  }
  std::string line(const std::string& text, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  TempDir dir;
  MinisignKey key{dir.path() / "keys"};
  std::filesystem::path file = dir.path() / "tamsvelo";
  // The literal is split so the hex escape stops after 7f instead of taking the E; 17 counts the
  // 0x7f byte and the 16 characters after it.
  std::string data = std::string("\x7f" "ELF new program ", 17) + std::string(100000, 'x');
  MinisignPublicKey public_key;
};

TEST_F(Minisign, ToolSignaturesVerifyInBothForms) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string text = key.sign_text(file, legacy);
    // The first two decoded bytes of the signature line mark the algorithm, and the two forms
    // differ only in their case.
    EXPECT_EQ(decode(line(text, 1)).substr(0, 2), legacy ? "Ed" : "ED");
    // Each answers the trusted comment, which the signature covers.
    for (const auto& signature : {base64(text), text}) {  // the file's own text is taken too
      auto ok = verify_minisign(data, signature, public_key);
      ASSERT_TRUE(ok) << ok.error();
      EXPECT_EQ(*ok, "tamsvelo test release");
      ok = verify_minisign_file(file, signature, public_key);
      ASSERT_TRUE(ok) << ok.error();
      EXPECT_EQ(*ok, "tamsvelo test release");
    }
    // The file on disk is what counts: altered after signing, missing.
    testing::write_file(dir.path() / "altered", data + "x");
    // One byte is appended after the data that was signed.
    auto altered = verify_minisign_file(dir.path() / "altered", text, public_key);
    ASSERT_FALSE(altered);
    EXPECT_EQ(altered.error(), "파일 서명이 맞지 않습니다 (파일이 바뀌었거나 손상되었습니다)");
    EXPECT_FALSE(verify_minisign_file(dir.path() / "absent", text, public_key));
  }
}

TEST_F(Minisign, EveryAlterationIsRefusedWithItsOwnText) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string text = key.sign_text(file, legacy);
    std::string flipped = data;
    flipped[flipped.size() / 2] ^= 0x01;

    std::string raw = decode(line(text, 1));
    // Bytes 0 and 1 are the algorithm marker checked above, so index 2 is the first key-id byte.
    raw[2] ^= 0x01;  // the key id
    const std::string wrong_id = with_line(text, 1, base64(raw));
    const std::string tampered_comment = with_line(text, 2, "trusted comment: tamsvelo test release 9.9.9");
    // Cuts the text before the trusted comment, dropping it and the global signature that follows.
    const std::string no_global = text.substr(0, text.find("trusted comment:"));

    MinisignKey other(dir.path() / (legacy ? "other-legacy" : "other"));
    const std::string by_other_key = other.sign_text(file, legacy);

    struct Case {
      const char* what;
      std::string package;
      std::string signature;
      std::string text;
    };
    const Case cases[] = {
        {"one flipped byte", flipped, text, "파일 서명이 맞지 않습니다 (파일이 바뀌었거나 손상되었습니다)"},
        {"a shorter file", data.substr(1), text, "파일 서명이 맞지 않습니다 (파일이 바뀌었거나 손상되었습니다)"},
        {"wrong key id", data, wrong_id, "다른 키로 만든 서명입니다"},
        {"another key", data, by_other_key, "다른 키로 만든 서명입니다"},
        {"tampered trusted comment", data, tampered_comment, "신뢰 주석의 서명이 맞지 않습니다"},
        {"truncated signature", data, text.substr(0, text.size() / 2), "서명 형식이 올바르지 않습니다"},
        {"no global signature", data, no_global, "서명 형식이 올바르지 않습니다"},
        {"signature line cut short", data, with_line(text, 1, line(text, 1).substr(0, 60)), "서명 형식이 올바르지 않습니다"},
        {"not minisign at all", data, "bm90IGEgc2lnbmF0dXJl", "서명 형식이 올바르지 않습니다"},
        {"empty", data, "", "서명 형식이 올바르지 않습니다"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Every case is passed as the Base64 of the whole text, as a release manifest carries it;
      // the Base64 of an empty text is empty.
      auto r = verify_minisign(c.package, base64(c.signature), public_key);
      ASSERT_FALSE(r);
      // rfind at position 0 checks only the beginning, so the error may carry more detail after
      // the expected text.
      EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
      testing::write_file(dir.path() / "package", c.package);
      r = verify_minisign_file(dir.path() / "package", base64(c.signature), public_key);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
    }
  }
}

TEST_F(Minisign, KeyIdTextIsTheToolsAndWrongKeysAreNamed) {
  const std::string file_text = key.public_key_file();
  // 11 is the length of "public key "; the id runs from there to the end of the line.
  const auto at = file_text.find("public key ") + 11;
  const std::string id = file_text.substr(at, file_text.find('\n', at) - at);
  EXPECT_EQ(minisign_key_id_text(public_key.key_id), id);
  // The tool prints the id as a number: leading zero digits are left out.
  EXPECT_EQ(minisign_key_id_text({0x0C, 0xF4, 0x8E, 0xE1, 0x2A, 0x21, 0xE5, 0x02}), "2E5212AE18EF40C");
  EXPECT_EQ(minisign_key_id_text({}), "0");

  MinisignKey other(dir.path() / "other");
  auto r = verify_minisign(data, other.sign(file), public_key);
  ASSERT_FALSE(r);
  // The refusal names the key id the verifier expected.
  EXPECT_NE(r.error().find(id), std::string::npos) << r.error();
}

TEST(MinisignPublicKey, Forms) {
  // The built-in key parses; so does the key line alone.
  auto built_in = parse_minisign_public_key(build::update_pubkey);
  ASSERT_TRUE(built_in) << built_in.error();
  // update_pubkey is the Base64 of a public-key file; decoded, its second line is the key line.
  const std::string file = decode(std::string(build::update_pubkey));
  // 56 characters is the Base64 of 42 bytes: the 2-byte algorithm marker, the 8-byte key id and
  // the 32-byte Ed25519 key.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  auto from_line = parse_minisign_public_key(key_line);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_line->key, built_in->key);
  EXPECT_EQ(from_line->key_id, built_in->key_id);

  // Refused: empty and non-Base64 text, a file with only its comment line, a key line far too
  // short, a truncated key line, and one whose first three characters are changed, which alters
  // the algorithm marker.
  for (std::string bad : {std::string(""), std::string("garbage"), base64("untrusted comment: x\n"),
                          base64("untrusted comment: x\nRWQ=\n"), key_line.substr(0, 40),
                          std::string("RUQ") + key_line.substr(3)}) {
    auto r = parse_minisign_public_key(bad);
    ASSERT_FALSE(r) << bad;
    // Every form gets the same text, with no detail of what was wrong.
    EXPECT_EQ(r.error(), "업데이트 공개 키가 올바르지 않습니다");
  }
}

}  // namespace
}  // namespace tamsvelo
