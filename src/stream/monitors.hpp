#pragma once
// The host's numbered monitor list. Every other part names a monitor by its index here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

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

// One output attached to the desktop as the platform reports it, in enumeration order.
struct DesktopOutput {
  std::string device_name;  // GDI-style name such as "\\.\DISPLAY2"
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The platform's outputs that are attached to the desktop, in enumeration order.
Result<std::vector<DesktopOutput>> enumerate_desktop_outputs();

// Stable sort by left, then top (signed); equal ones keep enumeration order.
void sort_outputs(std::vector<DesktopOutput>& outputs);

// "\\.\DISPLAY2" -> "모니터 2": leading '\' and '.' stripped, every "DISPLAY" replaced.
std::string monitor_name(std::string_view device_name);

// Sorts and names already enumerated outputs.
std::vector<MonitorInfo> monitors_from_outputs(std::vector<DesktopOutput> outputs);

// Never fails: an enumeration failure gives an empty list.
std::vector<MonitorInfo> list_monitors();

// UTF-16 units up to the first zero (or all `capacity`), decoded leniently.
std::string wide_name_to_string(const char16_t* units, std::size_t capacity);

}  // namespace tamsvelo
