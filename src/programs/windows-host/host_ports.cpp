#include "programs/windows-host/host_ports.hpp"

#include "platform/platform.hpp"

namespace tamsvelo::windows {
namespace {

class HostPorts final : public EventSink, public Opener, public Autostart, public Restarter {
 public:
  explicit HostPorts(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}

  // No windows: the front end's events have nobody to go to.
  void emit(std::string_view, const nlohmann::ordered_json&) const override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) const override {}

  Status open_url(std::string_view url) override { return platform::open_url_with_desktop(url); }

  Status set_autostart(bool enabled) override {
    auto exe = platform::self_exe();
    if (!exe) return fail("실행 파일의 위치를 알 수 없습니다");
    return platform::set_autostart_entry(enabled, *exe);
  }
  Result<bool> autostart_enabled() const override { return platform::autostart_entry_enabled(); }

  Status restart() override {
    std::lock_guard lock(link_->mutex);
    if (!link_->restart) return fail("프로그램이 끝나는 중입니다");
    return link_->restart();
  }

 private:
  std::shared_ptr<HostLink> link_;
};

}  // namespace

Ports make_host_ports(std::optional<std::filesystem::path> data_dir, std::shared_ptr<HostLink> link) {
  auto ports = std::make_shared<HostPorts>(std::move(link));
  return Ports{std::move(data_dir), ports, ports, ports, ports};
}

}  // namespace tamsvelo::windows
