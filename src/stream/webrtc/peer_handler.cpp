/*
 * Turns one connection's events into the session's records: gathering completion and the first
 * connection are sent as one-shot notices, each of disconnected, failed and closed raises the
 * session's stop flag, and each data channel the viewer opens is spawned as a task on the runtime
 * with its own copy of the records.
 */
#include "stream/webrtc/peer_handler.hpp"

#include <string>

#include "stream/input/control_channel.hpp"

namespace tamsvelo {

std::string_view peer_state_word(PeerState state) {
  switch (state) {
    case PeerState::new_: return "new";
    case PeerState::connecting: return "connecting";
    case PeerState::connected: return "connected";
    case PeerState::disconnected: return "disconnected";
    case PeerState::failed: return "failed";
    case PeerState::closed: return "closed";
    case PeerState::unspecified: break;
  }
  // The unspecified state and any value outside the enum end here.
  return "Unspecified";
}

ChannelTaskFn default_channel_task() {
  return [](std::shared_ptr<DataChannel> channel, SessionRecords session) {
    return control_channel_task(std::move(channel), std::move(session.stop), std::move(session.monitor),
                                std::move(session.geometry));
  };
}

PeerHandler::PeerHandler(Runtime& runtime, SessionRecords session, ChannelTaskFn channel_task)
    : runtime_(runtime),
      session_(std::move(session)),
      gathering_complete_(session_.gathering_complete),
      peer_connected_(session_.peer_connected),
      channel_task_(std::move(channel_task)) {}

void PeerHandler::on_ice_state(GatheringState state) {
  // Other gathering states carry nothing the session waits for.
  if (state == GatheringState::complete) gathering_complete_.try_send();
}

void PeerHandler::on_peer_state(PeerState state) {
  if (session_.log && *session_.log) (*session_.log)("연결 상태: " + std::string(peer_state_word(state)));
  switch (state) {
    case PeerState::disconnected:
    case PeerState::failed:
    case PeerState::closed:
      // All three end states stop the session alike; exchange sets the flag whatever it held
      // before, so repeated end states are harmless.
      session_.stop->exchange(true);
      break;
    case PeerState::connected:
      // try_send is used because this runs on a GStreamer thread, which must not wait for a
      // receiver.
      peer_connected_.try_send();
      break;
    default:
      break;
  }
}

void PeerHandler::on_data_channel(std::shared_ptr<DataChannel> channel) {
  // An empty task function means data channels are accepted but nothing is run for them.
  if (!channel_task_) return;
  // Each channel's task gets its own copy of the session records.
  runtime_.spawn(channel_task_(std::move(channel), session_), "data channel");
}

}  // namespace tamsvelo
