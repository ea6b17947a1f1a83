/*
 * Reads and rewrites SDP text for the answering side: limits on the offer's size and candidate
 * count, the choice of the H.264 payload to send together with the ids of the transport-wide
 * sequence and playout-delay extensions in that video section, and two textual rewrites, the
 * BUNDLE group put in m-section order and the sent video track given a fixed msid. Reading
 * attributes goes through GStreamer's SDP message; the rewrites work line by line on the text and
 * end every line with CRLF.
 */
#include "stream/webrtc/sdp.hpp"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "stream/webrtc/gst_owned.hpp"

namespace tamsvelo {
namespace {

// Each char is passed to tolower as unsigned char, so bytes above 127 stay valid arguments.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "a=fmtp:<pt> k=v;k=v" parameters of one payload, lower-cased keys.
std::optional<std::string> fmtp_param(const GstSDPMedia* media, int pt, std::string_view key) {
  // The trailing space keeps payload 96 from matching an "fmtp:960" line; the key argument must
  // already be lower-case, values come back as written, e.g. "96
  // level-asymmetry-allowed=1;packetization-mode=1" with "packetization-mode" gives "1".
  const std::string prefix = std::to_string(pt) + " ";
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (!a->key || std::string_view(a->key) != "fmtp" || !a->value) continue;
    std::string_view v(a->value);
    if (!v.starts_with(prefix)) continue;
    v.remove_prefix(prefix.size());
    while (!v.empty()) {
      auto end = v.find(';');
      std::string_view part = v.substr(0, end);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      // Leading spaces of a pair are dropped but trailing ones are kept; the first matching pair
      // over all fmtp lines of the payload wins.
      if (eq != std::string_view::npos && lower(part.substr(0, eq)) == key) return std::string(part.substr(eq + 1));
      if (end == std::string_view::npos) break;
      v.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

// Whether the offer allows two-byte RTP header extensions ("a=extmap-allow-mixed" at session level
// or in the media section), which widens the usable ids from 1..14 to 1..255.
bool allows_two_byte_extensions(const GstSDPMessage* msg, const GstSDPMedia* media) {
  // The session level is checked first; either place is enough.
  if (gst_sdp_message_get_attribute_val(msg, "extmap-allow-mixed")) return true;
  return gst_sdp_media_get_attribute_val(media, "extmap-allow-mixed") != nullptr;
}

}  // namespace

// Example: "3/sendonly urn:x extra" with uri "urn:x" gives 3; "0 urn:x" and an id above the
// one-byte limit without two_byte give nothing, as does a URI that only starts with uri.
std::optional<int> parse_extmap_id(std::string_view value, std::string_view uri, bool two_byte) {
  // "<id>[/<direction>] <uri>[ <attributes>]"
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(space + 1);
  auto uri_end = rest.find(' ');
  if (rest.substr(0, uri_end) != uri) return std::nullopt;
  // With no '/' find gives npos, so min falls back to the space and the id is the whole first
  // word.
  std::string_view id = value.substr(0, std::min(space, value.find('/')));
  if (id.empty() || id.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const int highest = two_byte ? max_two_byte_extension_id : max_one_byte_extension_id;
  if (n < 1 || n > highest) return std::nullopt;
  return n;
}

Status check_offer_size(const std::string& offer_sdp) {
  if (offer_sdp.size() > max_offer_bytes) return fail(offer_too_large_text);
  std::size_t candidates = 0;
  for (std::size_t pos = offer_sdp.find("a=candidate:"); pos != std::string::npos;
       pos = offer_sdp.find("a=candidate:", pos + 1)) {
    // Only occurrences at the start of a line count, so the same text inside another attribute
    // value is not a candidate.
    if (pos != 0 && offer_sdp[pos - 1] != '\n') continue;
    // Fails as soon as the count passes the limit, without scanning the rest.
    if (++candidates > max_offer_candidates) return fail(too_many_candidates_text);
  }
  return {};
}

Result<H264Choice> choose_h264(const std::string& offer_sdp) {
  GstSDPMessage* raw_msg = nullptr;
  gst_sdp_message_new(&raw_msg);
  SdpMessagePtr owned_msg(raw_msg);
  GstSDPMessage* msg = owned_msg.get();
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_sdp.data()),
                                   static_cast<guint>(offer_sdp.size()), msg) != GST_SDP_OK)
    return fail("offer SDP를 읽을 수 없음");
  struct Candidate {
    int rank;
    H264Choice choice;
  };
  std::optional<Candidate> best;
  // The loop stops at the first video section holding any usable H.264 payload; later sections are
  // never looked at.
  for (guint m = 0; m < gst_sdp_message_medias_len(msg) && !best; ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, m);
    if (!media->media || std::string_view(media->media) != "video") continue;
    // An id the payloader cannot carry leaves the extension out rather than reaching its asserts.
    std::optional<int> twcc;
    std::optional<int> playout_delay;
    const bool two_byte = allows_two_byte_extensions(msg, media);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || std::string_view(a->key) != "extmap" || !a->value) continue;
      // The first extmap line matching each URI is kept; later ones for the same URI are skipped.
      if (!twcc) twcc = parse_extmap_id(a->value, twcc_extension_uri, two_byte);
      if (!playout_delay) playout_delay = parse_extmap_id(a->value, playout_delay_extension_uri, two_byte);
    }
    // Two extensions under one id would be written over each other.
    if (playout_delay && playout_delay == twcc) playout_delay.reset();
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || std::string_view(a->key) != "rtpmap" || !a->value) continue;
      std::string_view v(a->value);
      auto space = v.find(' ');
      if (space == std::string_view::npos) continue;
      if (lower(v.substr(space + 1)) != "h264/90000") continue;
      std::string_view pt_text = v.substr(0, space);
      if (pt_text.empty() || pt_text.size() > 3 ||
          !std::all_of(pt_text.begin(), pt_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      // At most three digits, so stoi cannot overflow or throw here.
      int pt = std::stoi(std::string(pt_text));
      // RTP payload types are 7 bits, so anything above 127 cannot be sent.
      if (pt > 127) continue;
      // A payload without packetization-mode counts as mode 0 and is skipped.
      if (fmtp_param(media, pt, "packetization-mode").value_or("0") != "1") continue;
      // A missing profile-level-id is taken as 42001f, which ranks 3.
      std::string plid = lower(fmtp_param(media, pt, "profile-level-id").value_or("42001f"));
      int rank = 5;
      // Lower ranks win: 640c1f at the default payload type ranks 0, elsewhere 1; 42e01f ranks 2,
      // 42001f 3, any other profile 5.
      if (plid == "640c1f") rank = pt == default_h264_payload_type ? 0 : 1;
      else if (plid == "42e01f") rank = 2;
      else if (plid == "42001f") rank = 3;
      // Strict less-than keeps the earlier payload on a tie, e.g. a 96 with 42e01f (rank 2) gives
      // way to a later 640c1f payload, but not to a second 42e01f one.
      if (!best || rank < best->rank)
        best = Candidate{rank, H264Choice{static_cast<std::uint8_t>(pt), plid, twcc, playout_delay, m}};
    }
  }
  if (!best) return fail(no_h264_text);
  return best->choice;
}

namespace {

// The lines of an SDP text without their line ends.
std::vector<std::string> sdp_lines(const std::string& sdp) {
  // A final newline adds no empty last line, and an empty text gives no lines.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    // Runs of spaces yield no empty words.
    if (end > pos) words.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

}  // namespace

std::string bundle_in_media_order(const std::string& sdp) {
  auto lines = sdp_lines(sdp);
  std::vector<std::string> mids;  // in m-section order
  bool in_media = false;
  for (const auto& line : lines) {
    // Mids are collected only after the first m= line, so a session-level mid is ignored.
    if (line.starts_with("m=")) in_media = true;
    else if (in_media && line.starts_with("a=mid:")) mids.push_back(line.substr(6));
  }
  const std::string_view group = "a=group:BUNDLE";
  std::string out;
  for (auto& line : lines) {
    // The size check keeps a longer attribute name that merely starts with "a=group:BUNDLE"
    // untouched.
    if (line.starts_with(group) && (line.size() == group.size() || line[group.size()] == ' ')) {
      auto listed = split_words(std::string_view(line).substr(group.size()));
      std::vector<std::string> ordered;
      // Example: sections with mids 0 then 1 and "a=group:BUNDLE 1 0" give "a=group:BUNDLE 0 1"; a
      // mid listed twice is kept once.
      for (const auto& mid : mids)
        if (std::find(listed.begin(), listed.end(), mid) != listed.end() &&
            std::find(ordered.begin(), ordered.end(), mid) == ordered.end())
          ordered.push_back(mid);
      // Mids without a section stay, for the stack to judge.
      for (const auto& mid : listed)
        if (std::find(ordered.begin(), ordered.end(), mid) == ordered.end()) ordered.push_back(mid);
      line = std::string(group);
      for (const auto& mid : ordered) line += " " + mid;
    }
    // Every line, the last included, leaves with CRLF whatever ending it came in with.
    out += line + "\r\n";
  }
  return out;
}

std::string name_sent_track(const std::string& sdp, const std::string& stream, const std::string& track) {
  // Example: stream "s" and track "t" give "a=msid:s t" in every video section.
  const std::string msid = stream + " " + track;
  std::string out;
  bool in_video = false;
  bool has_msid = false;
  for (std::string line : sdp_lines(sdp)) {
    // Each m= line resets the section: only video sections are rewritten, and each gets at most
    // one msid line.
    if (line.starts_with("m=")) {
      in_video = line.starts_with("m=video");
      has_msid = false;
    }
    if (in_video && line.starts_with("a=ssrc:")) {
      auto at = line.find(" msid:");
      // Everything from " msid:" to the end of an a=ssrc line is replaced, so attributes after it
      // on that line are lost.
      if (at != std::string::npos) line = line.substr(0, at) + " msid:" + msid;
    }
    if (in_video && line.starts_with("a=msid:")) {
      // Once a section has its msid, any further a=msid lines in it are dropped.
      if (has_msid) continue;
      line = "a=msid:" + msid;
      has_msid = true;
    }
    // A sending section without its own msid gets one inserted just before its direction line;
    // recvonly and inactive sections get none.
    if (in_video && !has_msid && (line == "a=sendonly" || line == "a=sendrecv")) {
      out += "a=msid:" + msid + "\r\n";
      has_msid = true;
    }
    out += line + "\r\n";
  }
  return out;
}

}  // namespace tamsvelo
