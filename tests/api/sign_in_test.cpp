// Browser sign-in without the network: the start URL, the callback's parsing and its answers.
#include <gtest/gtest.h>

#include "api/sign_in.hpp"

namespace tamsvelo {
namespace {

TEST(PercentEncode, EscapesEverythingButUnreserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", "%20"},
      {"/", "%2F"},
      {"\xC3\xBC", "%C3%BC"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"http://127.0.0.1:5/cb", "http%3A%2F%2F127.0.0.1%3A5%2Fcb"},
      {"a&b=c?d#e%f+g", "a%26b%3Dc%3Fd%23e%25f%2Bg"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(LoginStartUrl, ServerUnchangedReturnUrlEncoded) {
  EXPECT_EQ(login_start_url("https://tamsvelo.com", 54321),
            "https://tamsvelo.com/auth/google/start?return=http%3A%2F%2F127.0.0.1%3A54321%2Fcb");
  EXPECT_EQ(login_start_url("http://x/", 1), "http://x//auth/google/start?return=http%3A%2F%2F127.0.0.1%3A1%2Fcb");
}

TEST(CallbackToken, RequestTable) {
  struct Case {
    std::string request;
    std::optional<std::string> token;
  };
  const std::string none = "\x01";  // marker: no token
  const Case cases[] = {
      {"GET /cb?token=abc HTTP/1.1\r\nHost: x\r\n\r\n", "abc"},
      {"POST /cb?token=abc HTTP/1.1", "abc"},
      {"WHATEVER /cb?token=abc HTTP/1.1", "abc"},
      {"GET /cb?x=1&token=abc&y=2 HTTP/1.1", "abc"},
      {"GET /cb?token=first&token=second HTTP/1.1", "first"},
      {"GET /cb?token=a%20b%2F HTTP/1.1", "a%20b%2F"},
      {"GET /cb?token= HTTP/1.1", ""},
      {"GET /cb?token=", ""},
      {"GET /cb?token=abc", "abc"},
      {"   GET \t /cb?token=abc \t HTTP/1.1", "abc"},
      {"GET\xC2\xA0/cb?token=nbsp HTTP/1.1", "nbsp"},          // U+00A0 separates pieces
      {"GET\xE3\x80\x80/cb?token=ideo HTTP/1.1", "ideo"},      // U+3000 too
      {"GET /cb?token=x\xFFy HTTP/1.1", "x\xEF\xBF\xBDy"},     // invalid byte becomes U+FFFD
      {"GET /cb?token=abc\r", "abc"},
      {"GET /cb?token=abc\rdef HTTP/1.1", "abc"},              // a lone CR is white space
      {"GET /cb?tokenx=1&token=z HTTP/1.1", "z"},
      {"GET /cb?token=a=b HTTP/1.1", "a=b"},
      {"\nGET /cb?token=abc HTTP/1.1", std::nullopt},           // the first line is empty
      {"GET /cb HTTP/1.1", std::nullopt},
      {"GET /cb?x=1&y=2 HTTP/1.1", std::nullopt},
      {"GET /cb?xtoken=1 HTTP/1.1", std::nullopt},
      {"GET /favicon.ico HTTP/1.1", std::nullopt},
      {"GET /CB?token=abc HTTP/1.1", std::nullopt},
      {"GET /cb/?token=abc HTTP/1.1", std::nullopt},
      {"GET http://127.0.0.1/cb?token=abc HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"/cb?token=abc", std::nullopt},                          // one word: that is the method
      {"", std::nullopt},
      {"GET x\nGET /cb?token=abc HTTP/1.1", std::nullopt},      // only the first line counts
      {std::string("GET /cb?token=a\0b HTTP/1.1", 26), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(parse_callback_token(c.request), c.token);
  }
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", fffd},
      {"\xC3", fffd},
      {"\xE2\x82", fffd},                       // a truncated sequence is one replacement
      {"\xE2\x82x", fffd + "x"},
      {"\xC0\xAF", fffd + fffd},                // overlong forms are invalid byte by byte
      {"\xED\xA0\x80", fffd + fffd + fffd},     // surrogates
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\x80" "a", fffd + "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(CallbackAnswer, PagesAndHeader) {
  EXPECT_EQ(login_success_page.size(), 355u);
  EXPECT_EQ(bad_request_page.size(), 51u);
  EXPECT_EQ(callback_answer(bad_request_page),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 51\r\n"
            "Connection: close\r\n\r\n<!doctype html><meta charset=utf-8>잘못된 요청");
  EXPECT_NE(callback_answer(login_success_page).find("\r\nContent-Length: 355\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tamsvelo
