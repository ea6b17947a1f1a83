// Data-channel input through SendInput, one record per action, each tagged as this program's own
// so that the keyboard hook lets it pass.
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/windows/send_input.hpp"

namespace tamsvelo {
namespace {

windows::VirtualScreen virtual_screen() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

INPUT native_input(const windows::InputRecord& r) {
  INPUT in{};
  in.type = r.type;
  if (r.type == windows::input_keyboard) {
    in.ki.wVk = r.vk;
    in.ki.wScan = r.scan;
    in.ki.dwFlags = r.flags;
    in.ki.time = 0;
    in.ki.dwExtraInfo = r.extra_info;
  } else {
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = static_cast<DWORD>(r.mouse_data);
    in.mi.dwFlags = r.flags;
    in.mi.time = 0;
    in.mi.dwExtraInfo = r.extra_info;
  }
  return in;
}

class SendInputInjector final : public InputInjector {
 public:
  void inject(const InputAction& action) override {
    // Only a move needs the layout; reading it for every action would cost four calls each.
    windows::VirtualScreen screen =
        std::holds_alternative<PointerMove>(action) ? virtual_screen() : windows::VirtualScreen{};
    INPUT in = native_input(windows::windows_record(action, screen));
    SendInput(1, &in, sizeof in);
  }
};

}  // namespace

std::shared_ptr<InputInjector> make_input_injector() { return std::make_shared<SendInputInjector>(); }

}  // namespace tamsvelo
