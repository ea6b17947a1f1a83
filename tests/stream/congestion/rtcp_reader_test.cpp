/*
 * Tests the RTCP reader by building packets byte by byte and checking what it recovers. feedback()
 * assembles a transport-wide feedback packet with a correct length field, and describe() flattens
 * the reader's optional result into a "sequence:arrival" string. A table of cases drives
 * read_transport_feedback through run-length chunks, one- and two-bit vectors, sequence wrap,
 * negative times and malformed input. Further tests corrupt header fields of a good packet, and
 * feed read_rtcp a compound buffer whose reading must stop at the first packet that overruns it.
 */
#include "stream/congestion/rtcp_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsvelo::congestion {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian writes: the high byte goes first, as the reader expects for every multi-byte field
// built here.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// A transport-wide feedback packet: base sequence, status count, reference time (64 ms steps),
// the chunks and the delta bytes as given; the length field and padding are worked out here.
Bytes feedback(std::uint16_t base, std::uint16_t count, std::int32_t reference, std::vector<std::uint16_t> chunks,
               Bytes deltas) {
  // 0x8f is version 2, no padding and format 15, and 205 is the feedback packet type; bytes 2 and
  // 3 hold the length and are filled in at the end.
  Bytes b{0x8f, 205, 0, 0};
  put32(b, 0x11111111);
  put32(b, 0x22222222);
  put16(b, base);
  put16(b, count);
  // Only 24 bits go on the wire, so -1 becomes 0xffffff; the negative-reference case expects the
  // reader to sign-extend it back to -64000 µs.
  const auto ref = static_cast<std::uint32_t>(reference) & 0xffffff;
  b.push_back(static_cast<std::uint8_t>(ref >> 16));
  b.push_back(static_cast<std::uint8_t>(ref >> 8));
  b.push_back(static_cast<std::uint8_t>(ref));
  b.push_back(7);  // feedback packet count
  for (auto c : chunks) put16(b, c);
  b.insert(b.end(), deltas.begin(), deltas.end());
  while (b.size() % 4) b.push_back(0);
  // The length counts 32-bit words minus one. For feedback(1, 1, 0, {0x2001}, {4}): 20 fixed
  // bytes, 2 of chunk and 1 of delta make 23, padded to 24, so 5.
  const std::size_t words = b.size() / 4 - 1;
  b[2] = static_cast<std::uint8_t>(words >> 8);
  b[3] = static_cast<std::uint8_t>(words);
  return b;
}

// Arrival times print in microseconds; an empty string means a valid packet that names no packets,
// which the zero-count case relies on.
std::string describe(const std::optional<TransportFeedback>& fb) {
  if (!fb) return "malformed";
  std::string out;
  for (const auto& p : fb->packets) {
    if (!out.empty()) out += ' ';
    out += std::to_string(p.sequence) + ":" + (p.arrival_us ? std::to_string(*p.arrival_us) : "lost");
  }
  return out;
}

TEST(RtcpReader, TransportFeedbackChunksAndDeltas) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string expected;
  };
  // First case worked: reference 2 gives 128000 µs; chunk 0x2003 is a run (top bit 0) of symbol
  // 01, received with a one-byte delta, length 3; deltas count in 250 µs steps and accumulate, so
  // 4, 8, 0 give 129000, 131000, 131000. 0xe100 is a two-bit vector of symbols 10, 00, 01: the
  // large delta 0xfffc is -4 steps, then 40 steps bring 12 to 9000.
  const Case cases[] = {
      {"run of received packets with small deltas",
       feedback(100, 3, 2, {0x2003}, {4, 8, 0}), "100:129000 101:131000 102:131000"},
      {"run of lost packets needs no delta", feedback(7, 2, 0, {0x0002}, {}), "7:lost 8:lost"},
      {"one-bit vector: received, lost, received",
       feedback(65534, 3, 1, {0xa800}, {1, 1}), "65534:64250 65535:lost 0:64500"},
      {"two-bit vector with a negative large delta",
       feedback(10, 3, 0, {0xe100}, {0xff, 0xfc, 40}), "10:-1000 11:lost 12:9000"},
      {"negative reference time", feedback(1, 1, -1, {0x2001}, {0}), "1:-64000"},
      {"a run longer than the count stops at the count", feedback(5, 2, 0, {0x2005}, {1, 1}), "5:250 6:500"},
      {"the vector's bits past the count are ignored", feedback(5, 1, 0, {0xbfff}, {1}), "5:250"},
      {"a count of zero names nothing", feedback(5, 0, 0, {}, {}), ""},
      {"a reserved symbol in a run", feedback(5, 1, 0, {0x6001}, {}), "malformed"},
      {"a reserved symbol in a two-bit vector", feedback(5, 2, 0, {0xf000}, {}), "malformed"},
      {"a run of length zero", feedback(5, 1, 0, {0x2000, 0x2001}, {1}), "malformed"},
      {"chunks missing for the count", feedback(5, 20, 0, {0x2003, 0x2003}, {}), "malformed"},
      {"deltas missing", feedback(5, 3, 0, {0x2003}, {1, 1}), "malformed"},
  };
  // The case name goes into the failure message so a mismatch says which row failed.
  for (const Case& c : cases) EXPECT_EQ(describe(read_transport_feedback(c.packet)), c.expected) << c.name;
}

TEST(RtcpReader, HeadersThatDoNotAddUp) {
  Bytes good = feedback(1, 1, 0, {0x2001}, {4});
  // The baseline must parse first, so each variant below fails only because of its one changed
  // field.
  ASSERT_EQ(describe(read_transport_feedback(good)), "1:1000");
  Bytes wrong_version = good;
  // 0x4f keeps format 15 but puts 01 in the version bits.
  wrong_version[0] = 0x4f;
  EXPECT_FALSE(read_transport_feedback(wrong_version));
  Bytes nack = good;
  nack[0] = 0x81;  // format 1: a generic NACK, not feedback
  EXPECT_FALSE(read_transport_feedback(nack));
  // Twelve bytes keep the header and both SSRCs but cut off the base sequence and everything after
  // it.
  EXPECT_FALSE(read_transport_feedback(Bytes(good.begin(), good.begin() + 12)));
  Bytes padded = good;
  // Bit 0x20 marks padding, whose byte count the final byte gives; 200 exceeds the 24-byte packet.
  padded[0] |= 0x20;
  padded.back() = 200;  // more padding than the packet has
  EXPECT_FALSE(read_transport_feedback(padded));
}

TEST(RtcpReader, CompoundPacketsYieldReportsAndFeedbackUpToTheFirstBrokenOne) {
  // The buffer holds a receiver report, a sender report, a feedback packet, a broken packet and a
  // second feedback copy; the single feedback expected below shows reading stopped at the broken
  // one.
  Bytes compound;
  // A receiver report with one block: LSR 0x12345678, DLSR 0x8000 (half a second).
  Bytes rr{0x81, 201, 0, 7};
  // 0x81 is version 2 with one report block and 201 the receiver report type; length 7 means eight
  // words: header, sender SSRC 0xaaaa and a six-word block starting with source SSRC 0xbbbb.
  put32(rr, 0xaaaa);
  put32(rr, 0xbbbb);
  put32(rr, 0x19000010);  // fraction lost 25/256, cumulative 16
  put32(rr, 1000);
  put32(rr, 5);
  put32(rr, 0x12345678);
  put32(rr, 0x8000);
  compound.insert(compound.end(), rr.begin(), rr.end());
  // A sender report without blocks: NTP 0x0001_0002 . 0x0003_0004.
  Bytes sr{0x80, 200, 0, 6};
  // Length 6 means 28 bytes: header, SSRC, two NTP words, then three more words.
  put32(sr, 0xcccc);
  put32(sr, 0x00010002);
  put32(sr, 0x00030004);
  put32(sr, 1);
  put32(sr, 2);
  put32(sr, 3);
  compound.insert(compound.end(), sr.begin(), sr.end());
  Bytes fb = feedback(9, 1, 0, {0x2001}, {8});
  compound.insert(compound.end(), fb.begin(), fb.end());
  // A packet whose length runs past the end, then one that would be fine: neither is read.
  Bytes broken{0x81, 201, 0, 40, 0, 0, 0, 1};
  // Length 40 claims 164 bytes, but only 8 follow before the second feedback copy.
  compound.insert(compound.end(), broken.begin(), broken.end());
  compound.insert(compound.end(), fb.begin(), fb.end());

  RtcpContents got = read_rtcp(compound);
  ASSERT_EQ(got.reports.size(), 1u);
  EXPECT_EQ(got.reports[0].source_ssrc, 0xbbbbu);
  EXPECT_EQ(got.reports[0].fraction_lost, 0x19);
  EXPECT_EQ(got.reports[0].last_sender_report, 0x12345678u);
  EXPECT_EQ(got.reports[0].delay_since_last_sender_report, 0x8000u);
  ASSERT_EQ(got.sender_reports.size(), 1u);
  // ntp_middle takes the low half of the first NTP word and the high half of the second: 0x0002
  // and 0x0003.
  EXPECT_EQ(got.sender_reports[0].ntp_middle, 0x00020003u);
  ASSERT_EQ(got.feedback.size(), 1u);
  EXPECT_EQ(describe(got.feedback[0]), "9:2000");

  // A report count larger than the blocks present reads the blocks that are there.
  Bytes short_rr = rr;
  // 0x83 claims three report blocks while the length still covers only one.
  short_rr[0] = 0x83;
  EXPECT_EQ(read_rtcp(short_rr).reports.size(), 1u);
  // An empty buffer yields empty contents rather than a failure.
  EXPECT_TRUE(read_rtcp({}).feedback.empty());
}

}  // namespace
}  // namespace tamsvelo::congestion
