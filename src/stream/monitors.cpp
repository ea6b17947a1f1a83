/*
 * Orders the enumerated desktop outputs left to right, then top to bottom, and numbers them by
 * that position.
 */
#include "stream/monitors.hpp"

#include <algorithm>

namespace tamsvelo {

void sort_outputs(std::vector<DesktopOutput>& outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), [](const DesktopOutput& a, const DesktopOutput& b) {
    if (a.left != b.left) return a.left < b.left;
    return a.top < b.top;
  });
}

std::vector<MonitorInfo> monitors_from_outputs(std::vector<DesktopOutput> outputs) {
  sort_outputs(outputs);
  std::vector<MonitorInfo> list;
  list.reserve(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    // Widths come from 32-bit desktop coordinates; wrap as the platform's arithmetic would.
    auto sub = [](std::int32_t a, std::int32_t b) {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    };
    // Width is right minus left, e.g. 1920 - 0 gives 1920; every output whose corner sits at (0,0)
    // is marked primary.
    list.push_back(MonitorInfo{o.name, i, o.left, o.top, sub(o.right, o.left),
                               sub(o.bottom, o.top), o.left == 0 && o.top == 0});
  }
  return list;
}

std::vector<MonitorInfo> list_monitors() {
  auto outputs = enumerate_desktop_outputs();
  // An empty result means enumeration failed or found no outputs.
  if (!outputs) return {};
  return monitors_from_outputs(std::move(outputs).value());
}

}  // namespace tamsvelo
