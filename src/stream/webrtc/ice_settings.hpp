#pragma once
// What the peer connection's ICE agent gathers on: the STUN server and the local addresses.
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace tamsvelo {

struct IceSettings {
  // "stun:host:port" URLs; webrtcbin takes a single STUN server, the first one.
  std::vector<std::string> stun_servers;
  // IPv4 addresses the ICE agent gathers host candidates on (loopback included, which libnice
  // skips unless named). Empty: every IPv4 interface address.
  std::vector<std::string> local_addresses;
};

// The build's STUN servers (an empty setting names none) on every IPv4 interface.
IceSettings default_ice_settings();
// No STUN server, loopback only: for sessions within this machine.
IceSettings loopback_ice_settings();

// Gives `webrtc` (a webrtcbin) the first STUN server and the local addresses, and sets its
// libnice agent to check idle connections and to map no ports.
void apply_ice_settings(GstElement* webrtc, const IceSettings& ice);

}  // namespace tamsvelo
