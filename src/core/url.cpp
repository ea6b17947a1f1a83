/*
 * Splits absolute http and https URLs for connecting. parse_url checks the scheme and the
 * authority, which is a bracketed IPv6 literal or a plain host with an optional port, and
 * percent-escapes the path and query. host_header rebuilds the authority for both the Host header
 * and the normalised url.
 */
#include "core/url.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <charconv>
#include <system_error>

namespace tamsvelo {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool host_char_ok(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Bytes a URL cannot carry as they are in a path or query.
bool needs_escape(unsigned char c) {
  // '%' is not in this set, so escapes already in the text pass through as they are.
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`';
}

std::string escape_target(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (needs_escape(c)) {
      out += '%';
      // High nibble, then low nibble, in upper case: a space (0x20) becomes "%20", and byte 0xC3
      // becomes "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string host_header(const ParsedUrl& u) {
  // Only an IPv6 host can contain ':' here, because parse_url cuts a plain host at its first
  // colon. For example, host "::1" on https port 8443 gives "[::1]:8443".
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != (u.https ? 443 : 80)) h += ":" + std::to_string(u.port);
  return h;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(text.substr(0, sep));
  if (scheme == "https") u.https = true;
  else if (scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs

  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
  } else {
    // A second colon, as in "h:80:90", leaves a port that from_chars does not read to its end, so
    // it is refused below.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : host)
      if (!host_char_ok(c)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  u.host = lower(host);
  u.port = u.https ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars reads no sign, so "+80" fails; the length limit also refuses zero-padded ports
    // such as "000080".
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535 || port.size() > 5)
      return std::nullopt;
    u.port = static_cast<std::uint16_t>(value);
  }
  tail = tail.substr(0, tail.find('#'));
  u.target = escape_target(tail);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  u.url = (u.https ? "https://" : "http://") + host_header(u) + u.target;
  return u;
}

}  // namespace tamsvelo
