#pragma once
// The host's view of one WebRTC data channel: its events arrive in order through one awaitable
// queue, so a task handles them one at a time.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamsvelo {

struct DataChannelOpened {};
struct DataChannelClosed {};
struct DataChannelMessage {
  std::string payload;  // bytes as received
  bool binary = false;
};
struct DataChannelOther {};  // notifications the program does not act on (errors, buffer levels)

using DataChannelEvent = std::variant<DataChannelOpened, DataChannelClosed, DataChannelMessage, DataChannelOther>;

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  // The next event; none once the channel's events have ended.
  virtual boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() = 0;
  // Sends one text message; the outcome is not reported.
  virtual boost::asio::awaitable<void> send_text(std::string_view text) = 0;
};

}  // namespace tamsvelo
