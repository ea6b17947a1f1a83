#pragma once
// Per-session records shared between the answerer, the streaming task and the data channel.
#include <atomic>
#include <memory>

namespace tamsvelo {

// Set once (never cleared) to end a streaming session.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

class PeerConnection;  // the answering peer connection (stream/webrtc)

// What the session map keeps per session. Closing it means: set `stop`, then close `peer`.
struct SessionHandle {
  StopFlag stop;
  std::shared_ptr<PeerConnection> peer;
};

}  // namespace tamsvelo
