#include "api/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <variant>

#include "core/tls.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool host_char_ok(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Bytes a URL cannot carry as they are in a path or query.
bool needs_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`';
}

std::string escape_target(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (needs_escape(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string host_for_url(const ParsedUrl& u) {
  return u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
}

std::string host_header(const ParsedUrl& u) {
  std::string h = host_for_url(u);
  if (u.port != (u.https ? 443 : 80)) h += ":" + std::to_string(u.port);
  return h;
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.https == b.https && a.host == b.host && a.port == b.port;
}

// A Location value resolved against the URL that sent it.
std::optional<ParsedUrl> resolve_location(const ParsedUrl& base, std::string_view location) {
  auto scheme_end = location.find("://");
  auto first_special = location.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && (first_special == std::string_view::npos || scheme_end < first_special))
    return parse_url(location);
  std::string scheme = base.https ? "https:" : "http:";
  if (location.substr(0, 2) == "//") return parse_url(scheme + std::string(location));
  std::string origin = scheme + "//" + host_header(base);
  if (!location.empty() && location[0] == '/') return parse_url(origin + std::string(location));
  std::string path = base.target.substr(0, base.target.find('?'));
  if (location.empty()) return parse_url(origin + base.target);
  if (location[0] == '?') return parse_url(origin + path + std::string(location));
  return parse_url(origin + path.substr(0, path.rfind('/') + 1) + std::string(location));
}

std::string standard_reason(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r == "<unknown-status>") return "<unknown status code>";
  return std::string(r);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool read_every_body(unsigned) { return true; }

struct HopResult {
  enum Kind { failed, redirect, answer } kind = failed;
  std::string location;
  HttpResponse response;
};

struct HopRequest {
  const ParsedUrl& url;
  http::verb verb;
  const std::vector<std::pair<std::string, std::string>>& headers;
  const std::string& body;
  std::chrono::steady_clock::time_point deadline;
  bool (*read_body)(unsigned);
  std::uint64_t body_limit;
  const HttpRequest& request;
};

template <class Stream>
asio::awaitable<HopResult> exchange(Stream& stream, beast::tcp_stream& lowest, const HopRequest& hop) {
  HopResult result;
  http::request<http::string_body> req{hop.verb, hop.url.target, 11};
  req.set(http::field::host, host_header(hop.url));
  req.set(http::field::accept, "*/*");
  for (const auto& [name, value] : hop.headers) req.insert(name, value);
  if (!hop.body.empty() || hop.verb == http::verb::post || hop.verb == http::verb::put ||
      hop.verb == http::verb::patch) {
    req.body() = hop.body;
    req.prepare_payload();
  }

  lowest.expires_at(hop.deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  (void)wn;
  if (wec) co_return result;

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(hop.body_limit);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
    (void)hn;
    if (hec == http::error::body_limit && parser->is_header_done()) {
      // The announced length alone is over the limit: an answer whose body is refused unread.
      auto& head = parser->get();
      HttpResponse& r = result.response;
      r.status = head.result_int();
      r.reason = std::string(head.reason());
      r.url = hop.url.url;
      result.kind = is_redirect(r.status) ? HopResult::failed : HopResult::answer;
      r.body_read = true;
      r.body_error = body_too_large_text(hop.body_limit);
      co_return result;
    }
    if (hec) co_return result;
    unsigned status = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101) {
      auto [iec, in] = co_await http::async_read(stream, buffer, *parser, use_tuple);
      (void)in;
      if (iec) co_return result;
      continue;
    }
    break;
  }

  auto& head = parser->get();
  HttpResponse& r = result.response;
  r.status = head.result_int();
  r.reason = std::string(head.reason());
  r.url = hop.url.url;
  for (const auto& f : head) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  if (is_redirect(r.status)) {
    if (auto loc = head.find(http::field::location); loc != head.end()) {
      result.kind = HopResult::redirect;
      result.location = std::string(loc->value());
      co_return result;
    }
  }
  result.kind = HopResult::answer;
  if (!hop.read_body(r.status)) co_return result;

  r.body_read = true;
  const auto& on_chunk = hop.request.on_body_chunk;
  const auto& on_data = hop.request.on_body_data;
  // Hands what has arrived to the caller's sink and forgets it; false when the sink refused it. The
  // parser's body limit counts every byte read, not what is held.
  auto pass_on = [&]() {
    std::string& held = parser->get().body();
    if (held.empty()) return true;
    if (on_chunk) on_chunk(held.size());
    const bool taken = !on_data || on_data(held);
    if (on_data) held.clear();
    return taken;
  };
  if (hop.request.on_body_start) hop.request.on_body_start(parser->content_length().value_or(0));
  if (!pass_on()) {
    r.body_error = "request or response body error";
    co_return result;
  }
  if (!parser->is_done()) {
    boost::system::error_code bec;
    if (on_chunk || on_data) {
      // Piece by piece, so the caller can show how far the body has come or keep it elsewhere.
      while (!bec && !parser->is_done()) {
        auto [ec, n] = co_await http::async_read_some(stream, buffer, *parser, use_tuple);
        (void)n;
        bec = ec;
        if (!pass_on()) {
          r.body_error = "request or response body error";
          co_return result;
        }
      }
    } else {
      auto [ec, n] = co_await http::async_read(stream, buffer, *parser, use_tuple);
      (void)n;
      bec = ec;
    }
    if (bec == http::error::body_limit) {
      r.body_error = body_too_large_text(hop.body_limit);
      co_return result;
    }
    if (bec == ssl::error::stream_truncated) {
      // A TLS peer that closes without close_notify ends a close-delimited body like EOF.
      beast::error_code eof_ec;
      parser->put_eof(eof_ec);
      bec = eof_ec;
    }
    if (bec || !parser->is_done()) {
      r.body_error = "request or response body error";
      co_return result;
    }
  }
  r.body = std::move(parser->get().body());
  co_return result;
}

asio::awaitable<std::optional<tcp::resolver::results_type>> resolve(const ParsedUrl& url,
                                                                    std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code aec;
  auto address = asio::ip::make_address(url.host, aec);
  if (!aec) co_return tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host,
                                                         std::to_string(url.port));
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (resolver.async_resolve(url.host, std::to_string(url.port), use_tuple) ||
                           timer.async_wait(use_tuple));
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return std::nullopt;
  co_return results;
}

asio::awaitable<HopResult> run_hop(const HopRequest& hop, ssl::context* tls) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(hop.url, hop.deadline);
  if (!endpoints) co_return HopResult{};

  if (!hop.url.https) {
    beast::tcp_stream stream(executor);
    stream.expires_at(hop.deadline);
    auto [cec, ep] = co_await stream.async_connect(*endpoints, use_tuple);
    (void)ep;
    if (cec) co_return HopResult{};
    auto r = co_await exchange(stream, stream, hop);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
  }

  beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code aec;
  asio::ip::make_address(hop.url.host, aec);
  if (aec && !SSL_set_tlsext_host_name(stream.native_handle(), hop.url.host.c_str())) co_return HopResult{};
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(hop.url.host));
  lowest.expires_at(hop.deadline);
  auto [cec, ep] = co_await lowest.async_connect(*endpoints, use_tuple);
  (void)ep;
  if (cec) co_return HopResult{};
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return HopResult{};
  auto r = co_await exchange(stream, lowest, hop);
  lowest.close();  // no close_notify round trip: the answer is complete or abandoned
  co_return r;
}

}  // namespace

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
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
  } else {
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

HttpRequest make_request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!parse_url(r.url) || http::string_to_verb(r.method) == http::verb::unknown)
    r.construction_error = "builder error";
  return r;
}

HttpRequest with_bearer(HttpRequest request, std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  for (unsigned char c : value) {
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) {
      if (!request.construction_error) request.construction_error = "builder error";
      return request;
    }
  }
  request.headers.emplace_back("Authorization", std::move(value));
  return request;
}

std::string https_only_text(std::string_view url) {
  return "https가 아닌 주소는 받지 않습니다 (" + std::string(url) + ")";
}

std::string body_too_large_text(std::uint64_t limit) {
  return "response body larger than " + std::to_string(limit) + " bytes";
}

std::optional<std::string> status_error_text(const HttpResponse& response) {
  const unsigned s = response.status;
  if (s < 400 || s > 599) return std::nullopt;
  std::string reason = response.reason.empty() ? standard_reason(s) : response.reason;
  return std::string(s < 500 ? "HTTP status client error" : "HTTP status server error") + " (" +
         std::to_string(s) + " " + reason + ") for url (" + response.url + ")";
}

std::shared_ptr<HttpClient> make_shared_http_client() {
  try {
    return std::make_shared<HttpClient>(default_client_tls_context());
  } catch (const std::exception&) {
    throw std::runtime_error("http client");
  }
}

HttpClient::HttpClient(std::shared_ptr<ssl::context> tls, std::chrono::milliseconds total_limit)
    : tls_(std::move(tls)), total_limit_(total_limit) {}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request, bool (*read_body)(unsigned)) {
  if (request.construction_error) co_return fail(*request.construction_error);
  auto url = parse_url(request.url);
  auto verb = http::string_to_verb(request.method);
  if (!url || verb == http::verb::unknown) co_return fail("builder error");
  if (!read_body) read_body = read_every_body;
  const auto deadline = std::chrono::steady_clock::now() + request.total_limit.value_or(total_limit_);
  const std::uint64_t body_limit = request.body_limit.value_or(default_body_limit);

  for (int redirects = 0;; ++redirects) {
    if (request.https_only && !url->https) co_return fail(https_only_text(url->url));
    if (url->https && !tls_) co_return fail("error sending request for url (" + url->url + ")");
    HopRequest hop{*url, verb, request.headers, request.body, deadline, read_body, body_limit, request};
    HopResult r = co_await run_hop(hop, tls_.get());
    if (r.kind == HopResult::failed) co_return fail("error sending request for url (" + url->url + ")");
    if (r.kind == HopResult::answer) co_return std::move(r.response);

    auto next = resolve_location(*url, r.location);
    if (!next || redirects >= max_redirects)
      co_return fail("error following redirect for url (" + url->url + ")");
    const unsigned s = r.response.status;
    if (s == 303 || ((s == 301 || s == 302) && verb == http::verb::post)) {
      verb = http::verb::get;
      request.body.clear();
    }
    // Credentials stay with the origin they were meant for.
    if (!same_origin(*url, *next)) {
      std::erase_if(request.headers, [](const auto& h) {
        return beast::iequals(h.first, "authorization") || beast::iequals(h.first, "cookie");
      });
    }
    url = std::move(next);
  }
}

}  // namespace tamsvelo
