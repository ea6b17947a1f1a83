#pragma once
// The host's numbered monitor list. Every other part names a monitor by its index here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {

struct MonitorInfo {
  std::string name;  // "모니터 " and the display number
  std::uint64_t index = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;  // top-left corner at the desktop origin

  bool operator==(const MonitorInfo&) const = default;
};

// Stable sort by left, then top (signed); equal ones keep enumeration order.
void sort_outputs(std::vector<DesktopOutput>& outputs);

// Sorts and numbers already enumerated outputs.
std::vector<MonitorInfo> monitors_from_outputs(std::vector<DesktopOutput> outputs);

// Never fails: an enumeration failure gives an empty list.
std::vector<MonitorInfo> list_monitors();

}  // namespace tamsvelo
