#pragma once
// Reads what the congestion control needs out of RTCP compound packets: transport-wide feedback
// (which of our packets arrived, and when, by the viewer's clock) and report blocks (for the round
// trip). Every byte comes from the viewer, so nothing here trusts a length, a count or a symbol:
// a packet that does not add up is skipped, and so is everything after it in the compound.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamsvelo::congestion {

// One packet named by a feedback message, in sequence order.
struct PacketStatus {
  std::uint16_t sequence = 0;
  // When it arrived, in microseconds on the viewer's clock (reference time plus deltas); none when
  // it is reported lost.
  std::optional<std::int64_t> arrival_us;
};

struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::uint8_t feedback_count = 0;
  std::vector<PacketStatus> packets;
};

// A reception report about one of our streams.
struct ReportBlock {
  std::uint32_t source_ssrc = 0;
  std::uint8_t fraction_lost = 0;  // of 256
  std::uint32_t last_sender_report = 0;  // the middle 32 bits of the NTP time of our last SR, 0: none yet
  std::uint32_t delay_since_last_sender_report = 0;  // in 1/65536 s
};

// A sender report we send: its NTP time's middle 32 bits, which a report block echoes.
struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint32_t ntp_middle = 0;
};

struct RtcpContents {
  std::vector<TransportFeedback> feedback;
  std::vector<ReportBlock> reports;
  std::vector<SenderReport> sender_reports;
};

// The packets of one compound RTCP packet that are well formed, up to the first that is not.
RtcpContents read_rtcp(std::span<const std::uint8_t> compound);

// One transport-wide feedback packet (RTPFB, format 15), header included; none when malformed.
std::optional<TransportFeedback> read_transport_feedback(std::span<const std::uint8_t> packet);

}  // namespace tamsvelo::congestion
