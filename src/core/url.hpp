#pragma once
// Absolute http(s) URLs split for connecting: the HTTP client's requests and the relay's WebSocket
// (whose ws/wss URLs share the form; the relay maps the scheme word first).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsvelo {

// `url` is the normalised form (lower-case scheme and host, default port dropped, fragment
// dropped), the form failure texts quote.
struct ParsedUrl {
  bool https = false;  // TLS on the connection (https, and wss for the relay)
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  std::string url;
};

// None when `text` is not an absolute http or https URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The Host header value: the host (bracketed for IPv6), with the port unless it is the scheme's.
std::string host_header(const ParsedUrl& url);

}  // namespace tamsvelo
