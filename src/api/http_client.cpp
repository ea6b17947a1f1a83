/*
 * Sends HTTP/1.1 requests with one connection per hop and follows redirects. HttpClient::send
 * validates the request, fixes one deadline and one body limit, and then loops. Each pass, run_hop
 * connects and exchange writes the request and reads the head and possibly the body. The hop's
 * kind then decides whether to return the answer, fail, or resolve Location into the next URL.
 * Between hops the method may change to GET, and credentials are dropped when the origin changes.
 * The body either collects in HttpResponse::body or goes to the request's callbacks piece by
 * piece.
 */
#include "api/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "core/connect_stream.hpp"
#include "core/tls.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The origin is scheme, host and port together; the same host over http and over https counts as
// different.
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

// Beast's placeholder for an unknown status is replaced by the client's own wording.
std::string standard_reason(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r == "<unknown-status>") return "<unknown status code>";
  return std::string(r);
}

// Only these five statuses are followed; any other, such as 300 or 304, is returned as an answer.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool read_every_body(unsigned) { return true; }

struct HopResult {
  // Starts as failed, so every early co_return in exchange reports a transport failure.
  enum Kind { failed, redirect, answer } kind = failed;
  std::string location;
  HttpResponse response;
};

// Holds references into send's locals, so it is valid only for the hop it is built for.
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

asio::awaitable<HopResult> exchange(ConnectedStream& stream, const HopRequest& hop) {
  HopResult result;
  // Version 11 is HTTP/1.1.
  http::request<http::string_body> req{hop.verb, hop.url.target, 11};
  req.set(http::field::host, host_header(hop.url));
  req.set(http::field::accept, "*/*");
  for (const auto& [name, value] : hop.headers) req.insert(name, value);
  // A body and Content-Length are set whenever a body exists or the method is POST, PUT or PATCH,
  // so an empty POST still sends a length of 0.
  if (!hop.body.empty() || hop.verb == http::verb::post || hop.verb == http::verb::put ||
      hop.verb == http::verb::patch) {
    req.body() = hop.body;
    req.prepare_payload();
  }

  // The same whole-request deadline bounds the TCP layer on every hop, so redirects share one time
  // budget.
  stream.next_layer().expires_at(hop.deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  (void)wn;
  if (wec) co_return result;

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    // A fresh parser for each head, because reading an interim answer finishes the previous
    // parser.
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
      // An oversized redirect is neither followed nor returned; send reports it as a sending
      // error.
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

  // A redirect status without Location is returned as an ordinary answer.
  if (is_redirect(r.status)) {
    if (auto loc = head.find(http::field::location); loc != head.end()) {
      result.kind = HopResult::redirect;
      result.location = std::string(loc->value());
      co_return result;
    }
  }
  result.kind = HopResult::answer;
  // Skipped bodies leave body_read false and the body empty.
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
  // Reports 0 when the head announces no length.
  if (hop.request.on_body_start) hop.request.on_body_start(parser->content_length().value_or(0));
  // Reading the head may already have pulled some body bytes into the parser; they are handed on
  // before any further read.
  if (!pass_on()) {
    r.body_error = "request or response body error";
    co_return result;
  }
  if (!parser->is_done()) {
    boost::system::error_code bec;
    // With callbacks, reads piece by piece so each piece reaches them; without, reads the whole
    // body in one call.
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
    // Any other error, or a body that stopped before its end, gets the generic body error text.
    if (bec || !parser->is_done()) {
      r.body_error = "request or response body error";
      co_return result;
    }
  }
  // When on_data is set, pass_on has already cleared what arrived, so the body stays empty.
  r.body = std::move(parser->get().body());
  co_return result;
}

// Nothing is reused: each hop opens its own connection and closes it after the exchange, whatever
// the result. A connect failure is a default, failed HopResult.
asio::awaitable<HopResult> run_hop(const HopRequest& hop, ssl::context* tls) {
  auto connected = co_await connect_stream(hop.url, tls, hop.deadline);
  if (!connected) co_return HopResult{};
  ConnectedStream& stream = *connected;
  auto r = co_await exchange(stream, hop);
  boost::system::error_code ignored;
  if (stream.tls())
    stream.next_layer().close();  // no close_notify round trip: the answer is complete or abandoned
  else
    stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return r;
}

}  // namespace

// A bad URL or unknown method is recorded now and reported only when the request is sent.
HttpRequest make_request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!parse_url(r.url) || http::string_to_verb(r.method) == http::verb::unknown)
    r.construction_error = "builder error";
  return r;
}

// The whole value, including "Bearer ", is checked byte by byte; e.g. a token containing a newline
// adds no header. An earlier construction error is kept.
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

// A missing reason uses the standard one; e.g. 503 with an empty reason gives "HTTP status server
// error (503 Service Unavailable) for url (...)".
std::optional<std::string> status_error_text(const HttpResponse& response) {
  const unsigned s = response.status;
  if (s < 400 || s > 599) return std::nullopt;
  std::string reason = response.reason.empty() ? standard_reason(s) : response.reason;
  return std::string(s < 500 ? "HTTP status client error" : "HTTP status server error") + " (" +
         std::to_string(s) + " " + reason + ") for url (" + response.url + ")";
}

// Any exception from building the TLS context is replaced by a runtime_error with a fixed text.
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
  // A recorded construction error is reported before the URL is even parsed.
  if (request.construction_error) co_return fail(*request.construction_error);
  auto url = parse_url(request.url);
  auto verb = http::string_to_verb(request.method);
  if (!url || verb == http::verb::unknown) co_return fail("builder error");
  if (!read_body) read_body = read_every_body;
  // The deadline is fixed once before the first hop; the request's own limit, if set, replaces the
  // client's.
  const auto deadline = std::chrono::steady_clock::now() + request.total_limit.value_or(total_limit_);
  const std::uint64_t body_limit = request.body_limit.value_or(default_body_limit);

  // `redirects` counts redirects already followed. A redirect arriving when it is already 10
  // fails, so at most 10 are followed.
  for (int redirects = 0;; ++redirects) {
    // Checked on every hop, so a redirect from https to http fails for a download marked
    // https_only.
    if (request.https_only && !url->https) co_return fail(https_only_text(url->url));
    // An https hop with no TLS context fails with the same text as a connection failure.
    if (url->https && !tls_) co_return fail("error sending request for url (" + url->url + ")");
    HopRequest hop{*url, verb, request.headers, request.body, deadline, read_body, body_limit, request};
    HopResult r = co_await run_hop(hop, tls_.get());
    if (r.kind == HopResult::failed) co_return fail("error sending request for url (" + url->url + ")");
    if (r.kind == HopResult::answer) co_return std::move(r.response);

    auto next = resolve_location(*url, r.location);
    if (!next || redirects >= max_redirects)
      co_return fail("error following redirect for url (" + url->url + ")");
    const unsigned s = r.response.status;
    // 303 always becomes a body-less GET; 301 and 302 do so only after a POST; 307 and 308 keep
    // the method and the body.
    if (s == 303 || ((s == 301 || s == 302) && verb == http::verb::post)) {
      verb = http::verb::get;
      request.body.clear();
    }
    // Credentials stay with the origin they were meant for.
    if (!same_origin(*url, *next)) {
      // Matched case-insensitively. Once removed, these headers stay removed, even if a later
      // redirect returns to the first origin.
      std::erase_if(request.headers, [](const auto& h) {
        return beast::iequals(h.first, "authorization") || beast::iequals(h.first, "cookie");
      });
    }
    url = std::move(next);
  }
}

}  // namespace tamsvelo
