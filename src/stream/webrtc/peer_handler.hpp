#pragma once
// The event handler of one session's peer connection. GStreamer's threads call it; it only sets
// atomics, drops notices into one-slot channels and writes status lines, never waits.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "core/async_queue.hpp"
#include "core/runtime.hpp"
#include "stream/data_channel.hpp"
#include "stream/session_handle.hpp"

namespace tamsvelo {

enum class PeerState { unspecified = 0, new_ = 1, connecting = 2, connected = 3, disconnected = 4, failed = 5, closed = 6 };
enum class GatheringState { new_, gathering, complete };

std::string_view peer_state_word(PeerState state);

// The task run for every data channel the viewer opens, with the session's records.
using ChannelTaskFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>, SessionRecords)>;
// The program's data-channel task (input and monitor choice); empty while it is not built in.
ChannelTaskFn default_channel_task();

class PeerHandler {
 public:
  // Holds the only senders of the records' notices: they close when the handler goes.
  PeerHandler(Runtime& runtime, SessionRecords session, ChannelTaskFn channel_task = default_channel_task());

  void on_ice_state(GatheringState state);
  void on_peer_state(PeerState state);
  void on_data_channel(std::shared_ptr<DataChannel> channel);

 private:
  Runtime& runtime_;
  SessionRecords session_;
  NoticeSender gathering_complete_;
  NoticeSender peer_connected_;
  ChannelTaskFn channel_task_;
};

}  // namespace tamsvelo
