#pragma once
// Session descriptions and the choice of the H.264 payload the answer uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

inline constexpr std::uint8_t default_h264_payload_type = 104;
inline constexpr const char* twcc_extension_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The sender's playout-delay limits: a viewer that knows it shows each picture as soon as it is
// decoded instead of holding it in its jitter buffer.
inline constexpr const char* playout_delay_extension_uri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct H264Choice {
  std::uint8_t payload_type = default_h264_payload_type;
  std::string profile_level_id = "640c1f";
  std::optional<int> twcc_extension_id;  // the offer's id for the transport-wide sequence number
  std::optional<int> playout_delay_extension_id;  // the offer's id for the playout-delay limits
  unsigned media_index = 0;              // the offer's m-section that carries it
};

// A viewer's offer is a few kilobytes with a handful of candidates; anything far beyond is refused
// before it is parsed (parsing cost grows faster than the offer).
inline constexpr std::size_t max_offer_bytes = 64 * 1024;
inline constexpr std::size_t max_offer_candidates = 64;
inline constexpr const char* offer_too_large_text = "offer가 너무 큼 (최대 65536바이트)";
inline constexpr const char* too_many_candidates_text = "offer의 ICE 후보가 너무 많음 (최대 64개)";
Status check_offer_size(const std::string& offer_sdp);

// RTP header extension ids: 1..14 in one-byte headers, 1..255 once two-byte headers are allowed.
inline constexpr int max_one_byte_extension_id = 14;
inline constexpr int max_two_byte_extension_id = 255;
// The id of an "a=extmap:" value naming `uri`; none when it names another extension or the id is
// not a plain decimal number in range.
std::optional<int> parse_extmap_id(std::string_view value, std::string_view uri, bool two_byte);

// Picks the offer's H.264 payload (packetization mode 1), preferring 104 with 640c1f, then any
// 640c1f, 42e01f, 42001f, then the first other one in offer order.
Result<H264Choice> choose_h264(const std::string& offer_sdp);

// The offer with the mids of each "a=group:BUNDLE" line in the order of their m-sections.
// webrtcbin takes the first mid of the group for the first section and aborts the process when
// they differ (a data-channel section before the video section, for one); the group itself, and
// so the transport every section shares, stays the same.
std::string bundle_in_media_order(const std::string& sdp);

// Names the sent track in an answer: every "a=ssrc:<n> msid:" line and one media-level "a=msid"
// line of the sending video section carry `stream` and `track` (webrtcbin names the track after
// its transceiver).
std::string name_sent_track(const std::string& sdp, const std::string& stream, const std::string& track);

inline constexpr const char* no_h264_text = "offer에 packetization-mode=1 H.264 코덱이 없음";

}  // namespace tamsvelo
