#pragma once
// For tests and diagnostics only: the webrtcbin behind a peer connection (owned by it).
#include <gst/gst.h>

#include "stream/webrtc/peer_connection.hpp"

namespace tamsvelo {

struct PeerConnectionTesting {
  static GstElement* webrtcbin(const PeerConnection& peer);
};

}  // namespace tamsvelo
