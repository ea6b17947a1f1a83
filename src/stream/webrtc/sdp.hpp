#pragma once
// Session descriptions and the choice of the H.264 payload the answer uses.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tamsvelo {

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

inline constexpr std::uint8_t default_h264_payload_type = 104;
inline constexpr const char* twcc_extension_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct H264Choice {
  std::uint8_t payload_type = default_h264_payload_type;
  std::string profile_level_id = "640c1f";
  std::optional<int> twcc_extension_id;  // the offer's id for the transport-wide sequence number
};

// Picks the offer's H.264 payload (packetization mode 1), preferring 104 with 640c1f, then any
// 640c1f, 42e01f, 42001f, then the first other one in offer order.
Result<H264Choice> choose_h264(const std::string& offer_sdp);

// Names the sent track in an answer: every "a=ssrc:<n> msid:" line and one media-level "a=msid"
// line of the sending video section carry `stream` and `track` (webrtcbin names the track after
// its transceiver).
std::string name_sent_track(const std::string& sdp, const std::string& stream, const std::string& track);

inline constexpr const char* no_h264_text = "offer에 packetization-mode=1 H.264 코덱이 없음";

}  // namespace tamsvelo
