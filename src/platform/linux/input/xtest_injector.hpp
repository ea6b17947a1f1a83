#pragma once
// Input injection on X11 through XTest. Events injected this way come from the server's "XTEST"
// slave devices, which is how the keyboard hook tells them from keys typed at the host.
#include <bitset>
#include <cstdint>
#include <optional>

#include "platform/linux/input/scan_codes.hpp"
#include "platform/platform.hpp"

struct xcb_connection_t;

namespace tamsvelo::x11 {

// Turns wheel units into whole clicks (120 units each), carrying the remainder so small deltas add
// up. Positive clicks turn up (vertical) or right (horizontal).
class WheelCarry {
 public:
  // At most this many clicks come out of one turn; a larger amount is dropped beyond it.
  static constexpr int max_clicks = 100;
  int clicks(std::int32_t amount);

 private:
  std::int64_t carry_ = 0;
};

class XTestInjector : public InputInjector {
 public:
  XTestInjector();
  ~XTestInjector() override;
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  void inject(const InputAction& action) override;

 private:
  bool connect();
  void release_held();
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  void click(std::uint8_t button, int times);

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  // Keys and buttons this injector holds down. X repeats a held key by itself, so whatever is still
  // held when the injector ends is released rather than left repeating into the host's windows.
  std::bitset<256> held_keys_;
  std::bitset<4> held_buttons_;
  WheelCarry vertical_;
  WheelCarry horizontal_;
};

}  // namespace tamsvelo::x11
