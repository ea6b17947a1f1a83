#pragma once
#include <windows.h>

#include <chrono>
#include <thread>

namespace tamsvelo::testing {

// Runs the thread's window messages for a while, so that Wine paints and delivers input.
inline void pump(std::chrono::milliseconds how_long) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace tamsvelo::testing
