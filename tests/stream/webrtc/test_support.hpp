#pragma once
#include <chrono>
#include <thread>

namespace tamsvelo::testing {

// Polls `condition` until it holds or `limit` passes (generous: the machine may be loaded).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tamsvelo::testing
