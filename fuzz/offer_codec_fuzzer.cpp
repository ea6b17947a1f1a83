// A viewer's offer SDP: any text. The codec choice and the answer's track naming must take it
// without a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/webrtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string sdp(reinterpret_cast<const char*>(data), size);
  (void)tamsvelo::choose_h264(sdp);
  (void)tamsvelo::name_sent_track(sdp, "stream", "track");
  return 0;
}
