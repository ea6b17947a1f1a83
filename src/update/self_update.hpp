#pragma once
// Updating on request: of the local user (`update_self`) and of another device of the same account
// (`run_remote_update`, answered with `update-status` lines on the relay connection that asked).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports.hpp"
#include "core/result.hpp"
#include "update/updater.hpp"

namespace tamsvelo {

// Builds the updater, checks and installs: none when there is no newer release, the installed
// release's version, or the self-updater's failure text as it is.
boost::asio::awaitable<Result<std::optional<std::string>>> check_and_install_update(UpdaterConfig config);

// `update_self`: null when there is no update, or the failure text. After an installation it asks
// `ports.restarter` for a restart and answers the installed version (the window shows it while the
// program ends); when the restart cannot be had, its failure text.
boost::asio::awaitable<Result<nlohmann::json>> update_self(UpdaterConfig config, Ports ports);

// Queues one compact JSON text on the relay connection that delivered the request; false once that
// connection has ended (the text is dropped then).
using UpdateStatusSend = std::function<bool(std::string text)>;

// Writes `line` to the log and sends it to `device` as {"data":{"kind":"update-status","msg":line},
// "to":device,"type":"signal"}. A closed connection drops it silently.
void send_update_status(const Ports& ports, const std::string& device, const UpdateStatusSend& send,
                        std::string_view line);

inline constexpr std::chrono::milliseconds remote_restart_wait{500};

// The remote update asked for by `device`: "최신 버전 확인 중…", "새 버전이 있으면 설치 후 자동으로
// 다시 접속합니다", then "업데이트 실패: {}", "이미 최신 버전입니다" or "v{} 설치 완료 — 다시
// 시작합니다" followed, `restart_wait` later, by a restart through `ports.restarter`.
boost::asio::awaitable<void> run_remote_update(UpdaterConfig config, Ports ports, std::string device,
                                               UpdateStatusSend send,
                                               std::chrono::milliseconds restart_wait = remote_restart_wait);

}  // namespace tamsvelo
