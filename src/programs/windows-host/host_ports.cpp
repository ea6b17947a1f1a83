/*
 * Assembles the windowless host's Ports: one HostPorts serves as event sink, restarter and program
 * end, and one DesktopPorts fills both desktop slots. Restart and end requests reach the running
 * entry through the shared HostLink.
 */
#include "programs/windows-host/host_ports.hpp"

#include "app/desktop_ports.hpp"

namespace tamsvelo::windows {
namespace {

class HostPorts final : public EventSink, public Restarter, public ProgramEnd {
 public:
  explicit HostPorts(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}

  // No windows: the front end's events have nobody to go to.
  void emit(std::string_view, const nlohmann::ordered_json&) const override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) const override {}

  Status restart() override {
    // The callback is checked and called under the link's mutex; an empty one means the program is
    // ending, so the request fails instead.
    std::lock_guard lock(link_->mutex);
    if (!link_->restart) return fail("프로그램이 끝나는 중입니다");
    return link_->restart();
  }

  Status end_with(std::function<void()> last_act) override {
    std::lock_guard lock(link_->mutex);
    if (!link_->end_with) return fail("프로그램이 끝나는 중입니다");
    return link_->end_with(std::move(last_act));
  }

 private:
  std::shared_ptr<HostLink> link_;
};

}  // namespace

Ports make_host_ports(std::optional<std::filesystem::path> data_dir, std::shared_ptr<HostLink> link) {
  auto ports = std::make_shared<HostPorts>(std::move(link));
  auto desktop = std::make_shared<DesktopPorts>();
  return Ports{std::move(data_dir), ports, desktop, desktop, ports, ports};
}

}  // namespace tamsvelo::windows
