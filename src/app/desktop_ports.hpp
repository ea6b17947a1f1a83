#pragma once
// The URL opener and start at logon as the platform layer supplies them, for every program entry.
#include "core/ports.hpp"

namespace tamsvelo {

class DesktopPorts final : public Opener, public Autostart {
 public:
  Status open_url(std::string_view url) override;
  Status open_url_privately(std::string_view url) override;
  // The entry starts this executable, wherever it is now.
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() const override;
};

}  // namespace tamsvelo
