#pragma once
// The service's HTTP API and the bodies of the front-end commands that use it: `me`, `devices`,
// `logout` and `login`. The command dispatcher awaits these on the runtime and answers the front
// end with the JSON value or the failure text as it is.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ports.hpp"
#include "core/result.hpp"

namespace tamsvelo {

class HttpClient;
struct AppState;

// GET server + path with the bearer token; the answer's JSON, or the failure text the front end
// shows: "서버 연결 실패: ..." without an answer, "세션 만료 — 다시 로그인" on 401, the client's status
// text on other 4xx/5xx, the body's read failure, or "error decoding response body".
boost::asio::awaitable<Result<nlohmann::json>> authorized_request(HttpClient& http, std::string server,
                                                                  std::string path, std::string token);

// `me`: the signed-in account (GET /api/me). "로그인 필요" without a token. Holds the settings lock
// for the whole request.
boost::asio::awaitable<Result<nlohmann::json>> me(AppState& state);

// `devices`: the account's devices (GET /api/devices), like `me`.
boost::asio::awaitable<Result<nlohmann::json>> devices(AppState& state);

// `logout`: stops the relay client, drops the token, tells the service (its answer ignored),
// saves the settings and only then sends `host-state` (off). Answers null, or the save's failure
// text (then no event is sent).
boost::asio::awaitable<Result<nlohmann::json>> logout(AppState& state, std::optional<std::filesystem::path> data_dir,
                                                      const EventSink& events);

struct LoginOptions {
  // How long the browser has to come back with a token, counted from opening it.
  std::chrono::milliseconds wait{std::chrono::minutes(5)};
};

// `login`: signs in through the system browser (the opener port) with a one-shot callback
// listener on 127.0.0.1; checks the token against /api/me, saves it, enables start at logon and
// restarts the relay client. Answers the /api/me record, or a failure text.
boost::asio::awaitable<Result<nlohmann::json>> login(std::shared_ptr<AppState> state,
                                                     Ports ports, LoginOptions options = {});

}  // namespace tamsvelo
