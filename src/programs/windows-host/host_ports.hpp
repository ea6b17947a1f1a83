#pragma once
// The ports the host without a window offers the modules: the desktop facilities of the platform
// layer, a restart and an end for the installer through the program's entry, and events that no
// page is there to receive.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ports.hpp"

namespace tamsvelo::windows {

// What the ports reach of the running entry; cleared once the entry winds down.
struct HostLink {
  std::mutex mutex;
  std::function<Status()> restart;  // empty: the program is ending
  // Asks the entry to end with `last_act` after its clean-up; empty: the program is ending.
  std::function<Status(std::function<void()> last_act)> end_with;
};

Ports make_host_ports(std::optional<std::filesystem::path> data_dir, std::shared_ptr<HostLink> link);

}  // namespace tamsvelo::windows
