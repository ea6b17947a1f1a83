#pragma once
// The ports the host without a window offers the modules: the desktop facilities of the platform
// layer, a restart through the program's entry, and events that no page is there to receive.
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
};

Ports make_host_ports(std::optional<std::filesystem::path> data_dir, std::shared_ptr<HostLink> link);

}  // namespace tamsvelo::windows
