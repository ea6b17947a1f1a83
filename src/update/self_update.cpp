/*
 * Updating on request goes through check_and_install_update, which builds the updater, asks for a
 * newer release and installs it. It answers none, the installed version, or the failure.
 * update_self turns that outcome into JSON for the local window and restarts through
 * ports.restarter. run_remote_update reports each stage to the asking device as update-status
 * lines through send_update_status, which also logs every line, then waits restart_wait before the
 * restart.
 */
#include "update/self_update.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<Result<std::optional<std::string>>> check_and_install_update(UpdaterConfig config) {
  auto updater = make_updater(std::move(config));
  if (!updater) co_return updater.failure();
  auto release = co_await check_for_update(*updater);
  if (!release) co_return release.failure();
  // No newer release is an empty optional, not a failure.
  if (!*release) co_return std::optional<std::string>();
  // On Windows a successful installation ends the program, so this call returns there only with a
  // failure.
  if (auto installed = co_await download_and_install(*updater, **release); !installed) co_return installed.failure();
  co_return std::optional<std::string>((*release)->version);
}

asio::awaitable<Result<json>> update_self(UpdaterConfig config, Ports ports) {
  auto outcome = co_await check_and_install_update(std::move(config));
  if (!outcome) co_return outcome.failure();
  if (!*outcome) co_return json(nullptr);
  // The new program is already installed here; only the restart is missing.
  if (!ports.restarter) co_return fail("다시 시작할 수 없습니다");
  if (auto restarted = ports.restarter->restart(); !restarted) co_return restarted.failure();
  co_return json(**outcome);
}

void send_update_status(const Ports& ports, const std::string& device, const UpdateStatusSend& send,
                        std::string_view line) {
  append_log_line(ports.data_dir, line);
  // Keys in byte order, as every relay text.
  const json envelope = {{"type", "signal"}, {"to", device}, {"data", {{"kind", "update-status"}, {"msg", line}}}};
  // The replace handler turns invalid UTF-8 in the line into U+FFFD instead of throwing. A false
  // answer (closed connection) is ignored because the line is already in the log.
  if (send) (void)send(envelope.dump(-1, ' ', false, json::error_handler_t::replace));
}

asio::awaitable<void> run_remote_update(UpdaterConfig config, Ports ports, std::string device, UpdateStatusSend send,
                                        std::chrono::milliseconds restart_wait) {
  // The lambda refers to this frame's ports, device and send, which live as long as the coroutine.
  const auto status = [&](std::string_view line) { send_update_status(ports, device, send, line); };
  status("최신 버전 확인 중…");
  status("새 버전이 있으면 설치 후 자동으로 다시 접속합니다");
  auto outcome = co_await check_and_install_update(std::move(config));
  if (!outcome) {
    status("업데이트 실패: " + outcome.error());
    co_return;
  }
  if (!*outcome) {
    status("이미 최신 버전입니다");
    co_return;
  }
  status("v" + **outcome + " 설치 완료 — 다시 시작합니다");
  asio::steady_timer wait(co_await asio::this_coro::executor, restart_wait);
  // With as_tuple a cancelled wait yields an error code instead of throwing, so the restart is
  // still attempted.
  co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ports.restarter) co_return;
  // No one is left to answer, so a failed restart only goes to the log.
  if (auto restarted = ports.restarter->restart(); !restarted)
    append_log_line(ports.data_dir, "다시 시작 실패: " + restarted.error());
}

}  // namespace tamsvelo
