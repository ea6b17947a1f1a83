#pragma once
#include <optional>
#include <string>

namespace tamsvelo {

// The host's relay status as the front end sees it in `host-state`.
struct HostState {
  std::string status;  // "off", "connecting", "online", "error"; empty until first start/stop
  std::optional<std::string> id;
  std::string message;
};

}  // namespace tamsvelo
