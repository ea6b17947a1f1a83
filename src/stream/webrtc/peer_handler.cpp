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
  return "Unspecified";
}

ChannelTaskFn default_channel_task() {
  return [](std::shared_ptr<DataChannel> channel, StopFlag stop, MonitorChoice choice,
            std::shared_ptr<CaptureGeometry> geometry) {
    return control_channel_task(std::move(channel), std::move(stop), std::move(choice), std::move(geometry));
  };
}

PeerHandler::PeerHandler(Runtime& runtime, std::shared_ptr<NoticeSender> gathering_complete,
                         std::shared_ptr<NoticeSender> peer_connected, StopFlag stop,
                         std::shared_ptr<CaptureGeometry> geometry, MonitorChoice monitor, SessionLog log,
                         ChannelTaskFn channel_task)
    : runtime_(runtime),
      gathering_complete_(std::move(gathering_complete)),
      peer_connected_(std::move(peer_connected)),
      stop_(std::move(stop)),
      geometry_(std::move(geometry)),
      monitor_(std::move(monitor)),
      log_(std::move(log)),
      channel_task_(std::move(channel_task)) {}

void PeerHandler::on_ice_state(GatheringState state) {
  if (state == GatheringState::complete) gathering_complete_->try_send();
}

void PeerHandler::on_peer_state(PeerState state) {
  if (log_ && *log_) (*log_)("연결 상태: " + std::string(peer_state_word(state)));
  switch (state) {
    case PeerState::disconnected:
    case PeerState::failed:
    case PeerState::closed:
      stop_->exchange(true);
      break;
    case PeerState::connected:
      peer_connected_->try_send();
      break;
    default:
      break;
  }
}

void PeerHandler::on_data_channel(std::shared_ptr<DataChannel> channel) {
  if (!channel_task_) return;
  runtime_.spawn(channel_task_(std::move(channel), stop_, monitor_, geometry_), "data channel");
}

}  // namespace tamsvelo
