#pragma once
// The program's one HTTP client (AppState::http): http and https (peer certificate and host name
// verified), redirects followed, one time limit for the whole request from resolving the host to
// the last byte of the body. Failure texts follow the wording the front end shows.
//
// The client keeps no connections between requests and is safe to use from any number of tasks at
// once. Nothing here logs headers or bodies (the Authorization header carries the token).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/url.hpp"

namespace tamsvelo {

// A request under construction. A construction error (bad URL, bad header byte) is kept and
// reported when the request is sent; the first one wins.
struct HttpRequest {
  std::string method = "GET";
  std::string url;  // as given
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> construction_error;

  // Downloads of code: every hop, the first and each redirect, must be https ("https only" text).
  bool https_only = false;
  // The most body bytes taken; a longer body is a body error. None: the client's default.
  std::optional<std::uint64_t> body_limit;
  // Bounds this request instead of the client's own limit (large downloads).
  std::optional<std::chrono::milliseconds> total_limit;
  // Told, when the body of the final answer starts, its announced length (0: not announced), then
  // the size of each piece as it arrives. Called on the task that sends.
  std::function<void(std::uint64_t content_length)> on_body_start;
  std::function<void(std::size_t chunk)> on_body_chunk;
  // Takes the body piece by piece as it arrives instead of HttpResponse::body (which stays empty),
  // so that a large body never sits in memory; answering false stops reading (a body error).
  std::function<bool(std::string_view piece)> on_body_data;
};

HttpRequest make_request(std::string method, std::string url);

// Adds "Authorization: Bearer <token>". A value byte that is neither a tab nor 0x20..0x7E leaves
// the header out and marks the request as unbuildable instead.
HttpRequest with_bearer(HttpRequest request, std::string_view token);

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the reason phrase as the server sent it (may be empty)
  std::string url;     // normalised URL of the request that gave this answer (after redirects)
  std::vector<std::pair<std::string, std::string>> headers;
  bool body_read = false;
  std::string body;
  std::optional<std::string> body_error;  // the body could not be read to its end
};

// The failure text of a request with https_only whose hop is http.
std::string https_only_text(std::string_view url);
// The body error of an answer longer than the request's body limit.
std::string body_too_large_text(std::uint64_t limit);

// "HTTP status client error (403 Forbidden) for url (...)" for 400..599, none otherwise.
std::optional<std::string> status_error_text(const HttpResponse& response);

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds default_total_limit{15'000};
  static constexpr int max_redirects = 10;
  static constexpr std::uint64_t default_body_limit = 64ull * 1024 * 1024;

  // `tls` verifies peers (see core/tls.hpp); `total_limit` bounds each whole request.
  HttpClient(std::shared_ptr<boost::asio::ssl::context> tls,
             std::chrono::milliseconds total_limit = default_total_limit);

  std::chrono::milliseconds total_limit() const { return total_limit_; }

  // Sends `request`, following redirects. Fails, before any response head, with the client's text
  // ("builder error", "error sending request for url (...)", "error following redirect for url
  // (...)"). With a head in hand the body is read when `read_body(status)` says so (all statuses by
  // default); a failure there lands in HttpResponse::body_error
  // ("request or response body error").
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request,
                                                    bool (*read_body)(unsigned status) = nullptr);

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::milliseconds total_limit_;
};

// The client start-up puts into AppState::http: the process-wide TLS settings (core/tls.hpp) and
// the 15 s limit. Throws std::runtime_error("http client") when it cannot be built.
std::shared_ptr<HttpClient> make_shared_http_client();

}  // namespace tamsvelo
