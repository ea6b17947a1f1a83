// Browser sign-in without the network: the start URL, the callback's parsing and its answers.
#include <gtest/gtest.h>

#include <set>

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
  EXPECT_EQ(login_start_url("https://tamsvelo.com", 54321, "n-0_Z"),
            "https://tamsvelo.com/auth/google/start?return=http%3A%2F%2F127.0.0.1%3A54321%2Fcb%2Fn-0_Z");
  EXPECT_EQ(login_start_url("http://x/", 1, "q"),
            "http://x//auth/google/start?return=http%3A%2F%2F127.0.0.1%3A1%2Fcb%2Fq");
}

TEST(CallbackNonce, FreshUrlSafeAndLongEnough) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string n = make_callback_nonce();
    EXPECT_EQ(n.size(), 43u);  // 256 bits
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << n;
    EXPECT_EQ(percent_encode(n), n);  // survives the return URL unchanged
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The callback is accepted only behind this sign-in's own nonce, compared byte for byte.
TEST(CallbackToken, NonceTable) {
  const std::string n = "Zq3-x_9AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
  ASSERT_EQ(n.size(), 43u);
  std::string other = n;
  other[20] = other[20] == 'a' ? 'b' : 'a';
  std::string encoded_first = "%" + std::string("5A") + n.substr(1);  // 'Z' as %5A
  struct Case {
    std::string target;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"/cb/" + n + "?token=t", "t"},
      {"/cb/" + n + "?a=1&token=t", "t"},
      {"/cb?token=t", std::nullopt},                                 // the old form, no nonce
      {"/cb/?token=t", std::nullopt},
      {"/cb/" + other + "?token=t", std::nullopt},                   // same length, one byte off
      {"/cb/" + n.substr(0, 42) + "?token=t", std::nullopt},         // a prefix of it
      {"/cb/" + n.substr(0, 1) + "?token=t", std::nullopt},
      {"/cb/" + n + "x?token=t", std::nullopt},                      // longer
      {"/cb/" + n + "/?token=t", std::nullopt},
      {"/cb/" + n, std::nullopt},                                    // no query
      {"/cb/" + n + "#?token=t", std::nullopt},
      {"/cb/" + encoded_first + "?token=t", std::nullopt},           // percent-encoded nonce
      {"/CB/" + n + "?token=t", std::nullopt},
      {"/cb//" + n + "?token=t", std::nullopt},
      {"/x/cb/" + n + "?token=t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(parse_callback_token("GET " + c.target + " HTTP/1.1\r\n\r\n", n), c.token);
  }
  // No nonce, no sign-in, whatever the request says.
  EXPECT_EQ(parse_callback_token("GET /cb/?token=t HTTP/1.1", ""), std::nullopt);
  EXPECT_EQ(parse_callback_token("GET /cb?token=t HTTP/1.1", ""), std::nullopt);
}

TEST(CallbackToken, RequestTable) {
  struct Case {
    std::string request;
    std::optional<std::string> token;
  };
  const std::string nonce = "N0nce";
  // The request with its "/cb?" put behind the nonce, as the browser sends it.
  const auto at = [&](std::string request) {
    if (auto p = request.find("/cb?"); p != std::string::npos) request.replace(p, 4, "/cb/" + nonce + "?");
    return request;
  };
  const Case cases[] = {
      {at("GET /cb?token=abc HTTP/1.1\r\nHost: x\r\n\r\n"), "abc"},
      {at("POST /cb?token=abc HTTP/1.1"), "abc"},
      {at("WHATEVER /cb?token=abc HTTP/1.1"), "abc"},
      {at("GET /cb?x=1&token=abc&y=2 HTTP/1.1"), "abc"},
      {at("GET /cb?token=first&token=second HTTP/1.1"), "first"},
      {at("GET /cb?token=a%20b%2F HTTP/1.1"), "a%20b%2F"},
      {at("GET /cb?token= HTTP/1.1"), ""},
      {at("GET /cb?token="), ""},
      {at("GET /cb?token=abc"), "abc"},
      {at("   GET \t /cb?token=abc \t HTTP/1.1"), "abc"},
      {at("GET\xC2\xA0/cb?token=nbsp HTTP/1.1"), "nbsp"},          // U+00A0 separates pieces
      {at("GET\xE3\x80\x80/cb?token=ideo HTTP/1.1"), "ideo"},      // U+3000 too
      {at("GET /cb?token=x\xFFy HTTP/1.1"), "x\xEF\xBF\xBDy"},     // invalid byte becomes U+FFFD
      {at("GET /cb?token=abc\r"), "abc"},
      {at("GET /cb?token=abc\rdef HTTP/1.1"), "abc"},              // a lone CR is white space
      {at("GET /cb?tokenx=1&token=z HTTP/1.1"), "z"},
      {at("GET /cb?token=a=b HTTP/1.1"), "a=b"},
      {at("\nGET /cb?token=abc HTTP/1.1"), std::nullopt},           // the first line is empty
      {at("GET /cb HTTP/1.1"), std::nullopt},
      {at("GET /cb?x=1&y=2 HTTP/1.1"), std::nullopt},
      {at("GET /cb?xtoken=1 HTTP/1.1"), std::nullopt},
      {at("GET /favicon.ico HTTP/1.1"), std::nullopt},
      {at("GET /CB?token=abc HTTP/1.1"), std::nullopt},
      {at("GET /cb/?token=abc HTTP/1.1"), std::nullopt},
      {at("GET http://127.0.0.1/cb?token=abc HTTP/1.1"), std::nullopt},
      {at("GET"), std::nullopt},
      {at("/cb?token=abc"), std::nullopt},                          // one word: that is the method
      {at(""), std::nullopt},
      {at("GET x\nGET /cb?token=abc HTTP/1.1"), std::nullopt},      // only the first line counts
      {at(std::string("GET /cb?token=a\0b HTTP/1.1", 26)), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(parse_callback_token(c.request, nonce), c.token);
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
