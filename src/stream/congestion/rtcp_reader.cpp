/*
 * Parses compound RTCP bytes into RtcpContents. read_rtcp walks the packets by their length
 * fields, checks each with body_of, and passes transport-wide feedback to read_transport_feedback
 * and receiver and sender reports to read_report_blocks. Feedback is decoded in two passes: first
 * the status chunks are expanded into one symbol per packet, then the receive deltas those symbols
 * call for are added up into arrival times. Multi-byte fields are big-endian, read with be16, be24
 * and be32.
 */
#include "stream/congestion/rtcp_reader.hpp"

namespace tamsvelo::congestion {
namespace {

constexpr std::uint8_t sender_report_type = 200;
constexpr std::uint8_t receiver_report_type = 201;
constexpr std::uint8_t transport_feedback_type = 205;
constexpr std::uint8_t transport_cc_format = 15;
constexpr std::size_t report_block_size = 24;
constexpr std::int64_t reference_time_unit_us = 64'000;
constexpr std::int64_t delta_unit_us = 250;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be24(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]; }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The payload of one packet after its 4-byte header, without padding; none when it does not add up.
std::optional<std::span<const std::uint8_t>> body_of(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4 || (packet[0] >> 6) != 2) return std::nullopt;
  std::size_t end = packet.size();
  if (packet[0] & 0x20) {
    // With the padding bit set, the last byte counts the padding, itself included. Zero, or more
    // than the bytes after the header, is rejected, so end never drops below 4. Example: a 16-byte
    // packet ending in 4 leaves an 8-byte body.
    const std::size_t padding = packet[end - 1];
    if (padding == 0 || padding > end - 4) return std::nullopt;
    end -= padding;
  }
  return packet.subspan(4, end - 4);
}

void read_report_blocks(std::span<const std::uint8_t> blocks, unsigned count, std::vector<ReportBlock>& out) {
  // Stops at `count` blocks or when fewer than 24 bytes remain, so a count larger than the packet
  // holds yields only the blocks that fit.
  for (unsigned i = 0; i < count && blocks.size() >= report_block_size; ++i) {
    const std::uint8_t* b = blocks.data();
    out.push_back(ReportBlock{be32(b), b[4], be32(b + 16), be32(b + 20)});
    blocks = blocks.subspan(report_block_size);
  }
}

}  // namespace

std::optional<TransportFeedback> read_transport_feedback(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4 || packet[1] != transport_feedback_type || (packet[0] & 0x1f) != transport_cc_format)
    return std::nullopt;
  auto body = body_of(packet);
  if (!body || body->size() < 16) return std::nullopt;
  const std::uint8_t* p = body->data();
  TransportFeedback fb;
  fb.sender_ssrc = be32(p);
  fb.media_ssrc = be32(p + 4);
  fb.base_sequence = be16(p + 8);
  const std::size_t status_count = be16(p + 10);
  // 24 bits, signed, in steps of 64 ms.
  std::int32_t reference = static_cast<std::int32_t>(be24(p + 12));
  // Sign extension of the 24-bit field: 0xFFFFFF becomes -1, which is -64000 us.
  if (reference & 0x800000) reference -= 0x1000000;
  fb.feedback_count = p[15];

  std::span<const std::uint8_t> rest = body->subspan(16);
  // Symbols: 0 not received, 1 received with a one-byte delta, 2 with a two-byte signed delta.
  std::vector<std::uint8_t> symbols;
  symbols.reserve(status_count);
  while (symbols.size() < status_count) {
    if (rest.size() < 2) return std::nullopt;
    const std::uint16_t chunk = be16(rest.data());
    rest = rest.subspan(2);
    const std::size_t left = status_count - symbols.size();
    // Top bit 0 marks a run-length chunk: a 2-bit symbol in bits 13-14, repeated by the 13-bit
    // run. Symbol 3 has no meaning here, and a zero run would make no progress, so either one
    // rejects the packet.
    if ((chunk & 0x8000) == 0) {
      const std::uint8_t symbol = (chunk >> 13) & 0x3;
      const std::size_t run = chunk & 0x1fff;
      if (symbol == 3 || run == 0) return std::nullopt;
      symbols.insert(symbols.end(), std::min(run, left), symbol);
    } else if ((chunk & 0x4000) == 0) {
      for (int i = 13; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> i) & 0x1);
    } else {
      for (int i = 6; i >= 0 && symbols.size() < status_count; --i) {
        const std::uint8_t symbol = (chunk >> (2 * i)) & 0x3;
        if (symbol == 3) return std::nullopt;
        symbols.push_back(symbol);
      }
    }
  }

  // A lost packet leaves `arrival` unchanged, and each received one adds its delta to the previous
  // arrival. Example: reference 10 starts at 640000 us, and a one-byte delta of 4 gives 641000 us.
  std::int64_t arrival = std::int64_t(reference) * reference_time_unit_us;
  fb.packets.reserve(symbols.size());
  std::uint16_t sequence = fb.base_sequence;
  for (std::uint8_t symbol : symbols) {
    PacketStatus status{sequence++, std::nullopt};
    if (symbol == 1) {
      if (rest.empty()) return std::nullopt;
      arrival += std::int64_t(rest[0]) * delta_unit_us;
      rest = rest.subspan(1);
      status.arrival_us = arrival;
    } else if (symbol == 2) {
      if (rest.size() < 2) return std::nullopt;
      arrival += std::int64_t(static_cast<std::int16_t>(be16(rest.data()))) * delta_unit_us;
      rest = rest.subspan(2);
      status.arrival_us = arrival;
    }
    fb.packets.push_back(status);
  }
  return fb;
}

RtcpContents read_rtcp(std::span<const std::uint8_t> compound) {
  RtcpContents out;
  while (compound.size() >= 4) {
    // The length field counts 32-bit words minus one, so 7 means 32 bytes. A length running past
    // the compound, or a body_of failure, ends the walk and drops the rest.
    const std::size_t size = (std::size_t(be16(compound.data() + 2)) + 1) * 4;
    if (size > compound.size()) break;
    const auto packet = compound.first(size);
    compound = compound.subspan(size);
    auto body = body_of(packet);
    if (!body) break;
    const std::uint8_t type = packet[1];
    const unsigned count = packet[0] & 0x1f;
    // A malformed feedback packet is dropped but the walk goes on, since its length already
    // checked out; unknown types are skipped the same way.
    if (type == transport_feedback_type && count == transport_cc_format) {
      if (auto fb = read_transport_feedback(packet)) out.feedback.push_back(std::move(*fb));
    } else if (type == receiver_report_type && body->size() >= 4) {
      read_report_blocks(body->subspan(4), count, out.reports);
    } else if (type == sender_report_type && body->size() >= 24) {
      const std::uint8_t* b = body->data();
      out.sender_reports.push_back(SenderReport{be32(b), (be32(b + 4) << 16) | (be32(b + 8) >> 16)});
      read_report_blocks(body->subspan(24), count, out.reports);
    }
  }
  return out;
}

}  // namespace tamsvelo::congestion
