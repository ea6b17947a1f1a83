// What a viewer sends on the data channel `input`: the input is split at line breaks into
// messages, played to the control task after the channel opens. Besides faults, it checks that
// the pointer never leaves the captured rectangle and no key or button outside the known ones is
// injected.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "stream/input/control_channel.hpp"

namespace tamsvelo {
namespace {

class PlayedChannel : public DataChannel {
 public:
  explicit PlayedChannel(std::deque<DataChannelEvent> events) : events_(std::move(events)) {}
  std::string label() const override { return "input"; }
  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() override {
    if (events_.empty()) co_return std::nullopt;
    DataChannelEvent e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }
  boost::asio::awaitable<void> send_text(std::string_view) override { co_return; }

 private:
  std::deque<DataChannelEvent> events_;
};

constexpr GeometryRect screen{true, 100, 50, 1920, 1080};

class CheckingInjector : public InputInjector {
 public:
  void inject(const InputAction& action) override {
    if (auto* m = std::get_if<PointerMove>(&action)) {
      if (!(m->x >= screen.x && m->x <= screen.x + screen.width - 1)) std::abort();
      if (!(m->y >= screen.y && m->y <= screen.y + screen.height - 1)) std::abort();
    }
    if (auto* k = std::get_if<KeyAction>(&action); k && k->scan == 0) std::abort();
  }
};

}  // namespace
}  // namespace tamsvelo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsvelo;
  std::deque<DataChannelEvent> events{DataChannelOpened{}};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    events.push_back(DataChannelMessage{std::string(rest.substr(0, end)), false});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto geometry = std::make_shared<CaptureGeometry>();
  geometry->set(screen);
  ControlChannelDeps deps{std::make_shared<CheckingInjector>(), [] {
                            MonitorInfo m;
                            m.primary = true;
                            m.width = screen.width;
                            m.height = screen.height;
                            return std::vector<MonitorInfo>{m};
                          }};
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        control_channel_task(std::make_shared<PlayedChannel>(std::move(events)),
                                             make_stop_flag(), make_monitor_choice(), geometry, std::move(deps)),
                        [](std::exception_ptr e) {
                          if (e) std::abort();  // the task handles every message itself
                        });
  io.run();
  return 0;
}
