// URL handling, request construction and status texts of the HTTP client; the TLS settings.
#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "core/tls.hpp"

namespace tamsvelo {
namespace {

// Scheme and host are lower-cased and the port defaults to 80 or 443 by scheme. An explicit
// default port is left out of url, and an empty path becomes "/". The fragment is dropped, while a
// doubled slash in the path is kept. IPv6 brackets are stripped from host but kept in url, and
// spaces and non-ASCII bytes in the target are percent-encoded.
TEST(ParseUrl, AcceptsAndNormalises) {
  struct Case {
    const char* in;
    bool https;
    const char* host;
    unsigned port;
    const char* target;
    const char* url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/me", false, "127.0.0.1", 8080, "/api/me", "http://127.0.0.1:8080/api/me"},
      {"HTTPS://Example.COM", true, "example.com", 443, "/", "https://example.com/"},
      {"https://example.com:443/x?y=1#frag", true, "example.com", 443, "/x?y=1", "https://example.com/x?y=1"},
      {"http://[::1]:9/a", false, "::1", 9, "/a", "http://[::1]:9/a"},
      {"http://h//api/me", false, "h", 80, "//api/me", "http://h//api/me"},
      {"http://h?q", false, "h", 80, "/?q", "http://h/?q"},
      {"http://h/a b\xC3\xBC", false, "h", 80, "/a%20b%C3%BC", "http://h/a%20b%C3%BC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->https, c.https);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->url, c.url);
  }
}

// These are refused: no scheme, a scheme other than http or https, an empty host, a port that is
// out of range or not numeric, user info, a malformed or non-hex IPv6 literal, and a space in the
// host.
TEST(ParseUrl, RejectsWhatCannotBeSent) {
  for (const char* bad : {"", "/api/me", "example.com/api", "ftp://h/x", "http://", "http:///x",
                          "http://h:99999/", "http://h:1x/", "http://user@h/", "http://[::1/",
                          "http://[zz]/", "http://h h/", "wss://h/ws"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad));
  }
}

// Tabs and printable ASCII pass in a token. A line break, DEL, a byte above 0x7F or a NUL makes
// the request unbuildable, and then no header is added at all.
TEST(Request, BearerHeaderAndConstructionErrors) {
  auto ok = with_bearer(make_request("GET", "http://h/api/me"), "abc\tdef~");
  EXPECT_FALSE(ok.construction_error);
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0].first, "Authorization");
  EXPECT_EQ(ok.headers[0].second, "Bearer abc\tdef~");

  for (std::string token : {std::string("a\nb"), std::string("\x7f"), std::string("\xC3\xBC"),
                            std::string("a\0b", 3)}) {
    auto r = with_bearer(make_request("GET", "http://h/api/me"), token);
    ASSERT_TRUE(r.construction_error);
    EXPECT_EQ(*r.construction_error, "builder error");
    EXPECT_TRUE(r.headers.empty());
  }
  // A URL that does not parse already marks the request with a construction error, and a later bad
  // token leaves that first error in place.
  EXPECT_EQ(make_request("GET", "no url").construction_error, "builder error");
  // The first construction error is the one kept.
  auto twice = with_bearer(make_request("GET", "no url"), "\n");
  EXPECT_EQ(twice.construction_error, "builder error");
}

// Only statuses 400 to 599 give a text, split into client and server errors at 500. A reason the
// server sent is kept as given. An empty reason is replaced by the standard phrase, or by
// "<unknown status code>" when the code has none, as with 567.
TEST(StatusText, ClientAndServerErrors) {
  HttpResponse r;
  r.url = "http://h/api/devices";
  struct Case {
    unsigned status;
    const char* reason;
    const char* text;
  };
  const Case cases[] = {
      {403, "Forbidden", "HTTP status client error (403 Forbidden) for url (http://h/api/devices)"},
      {403, "", "HTTP status client error (403 Forbidden) for url (http://h/api/devices)"},
      {503, "Busy Now", "HTTP status server error (503 Busy Now) for url (http://h/api/devices)"},
      {400, "Bad Request", "HTTP status client error (400 Bad Request) for url (http://h/api/devices)"},
      {567, "", "HTTP status server error (567 <unknown status code>) for url (http://h/api/devices)"},
  };
  for (const auto& c : cases) {
    r.status = c.status;
    r.reason = c.reason;
    EXPECT_EQ(status_error_text(r), std::optional<std::string>(c.text));
  }
  // 2xx, 3xx and 600 all give no error text, so the check is a closed 400 to 599 range.
  for (unsigned s : {200u, 204u, 302u, 399u, 600u}) {
    r.status = s;
    EXPECT_FALSE(status_error_text(r)) << s;
  }
}

// The client context verifies peers and refuses anything below TLS 1.2. default_client_tls_context
// returns the same shared object on every call.
TEST(Tls, ClientContextSettings) {
  auto made = make_client_tls_context();
  ASSERT_TRUE(made) << made.error();
  auto groups = configured_tls_groups(**made);
  // OpenSSL 3.0 has no ML-KEM hybrid; later builds take the preferred list as it is.
  EXPECT_TRUE(groups == tls_groups_preferred || groups == tls_groups_classic) << groups;
  EXPECT_EQ(SSL_CTX_get_verify_mode((*made)->native_handle()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*made)->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(default_client_tls_context(), default_client_tls_context());
}

}  // namespace
}  // namespace tamsvelo
