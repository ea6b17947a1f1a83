#include "platform/windows/send_input.hpp"

#include <algorithm>
#include <variant>

namespace tamsvelo::windows {
namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace

InputRecord windows_record(const InputAction& action, const VirtualScreen& screen) {
  return std::visit(overloaded{
                        [&](const PointerMove& m) {
                          InputRecord r;
                          double span_x = std::max(static_cast<double>(screen.width) - 1, 1.0);
                          double span_y = std::max(static_cast<double>(screen.height) - 1, 1.0);
                          r.dx = round_to_i32((m.x - screen.x) * 65535.0 / span_x);
                          r.dy = round_to_i32((m.y - screen.y) * 65535.0 / span_y);
                          r.flags = mouseeventf_move | mouseeventf_virtualdesk | mouseeventf_absolute;
                          return r;
                        },
                        [](const ButtonAction& b) {
                          InputRecord r;
                          switch (b.button) {
                            case MouseButton::left:
                              r.flags = b.down ? mouseeventf_leftdown : mouseeventf_leftup;
                              break;
                            case MouseButton::middle:
                              r.flags = b.down ? mouseeventf_middledown : mouseeventf_middleup;
                              break;
                            case MouseButton::right:
                              r.flags = b.down ? mouseeventf_rightdown : mouseeventf_rightup;
                              break;
                          }
                          return r;
                        },
                        [](const WheelAction& w) {
                          InputRecord r;
                          r.mouse_data = w.amount;
                          r.flags = w.horizontal ? mouseeventf_hwheel : mouseeventf_wheel;
                          return r;
                        },
                        [](const KeyAction& k) {
                          InputRecord r;
                          r.type = input_keyboard;
                          r.scan = k.scan;
                          r.flags = keyeventf_scancode | (k.extended ? keyeventf_extendedkey : 0) |
                                    (k.up ? keyeventf_keyup : 0);
                          return r;
                        },
                    },
                    action);
}

}  // namespace tamsvelo::windows
