#include "stream/webrtc/sdp.hpp"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tamsvelo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "a=fmtp:<pt> k=v;k=v" parameters of one payload, lower-cased keys.
std::optional<std::string> fmtp_param(const GstSDPMedia* media, int pt, std::string_view key) {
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
      if (eq != std::string_view::npos && lower(part.substr(0, eq)) == key) return std::string(part.substr(eq + 1));
      if (end == std::string_view::npos) break;
      v.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<H264Choice> choose_h264(const std::string& offer_sdp) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_sdp.data()),
                                   static_cast<guint>(offer_sdp.size()), msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return fail("offer SDP를 읽을 수 없음");
  }
  struct Candidate {
    int rank;
    H264Choice choice;
  };
  std::optional<Candidate> best;
  for (guint m = 0; m < gst_sdp_message_medias_len(msg) && !best; ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, m);
    if (!media->media || std::string_view(media->media) != "video") continue;
    std::optional<int> twcc;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || std::string_view(a->key) != "extmap" || !a->value) continue;
      std::string_view v(a->value);
      if (v.find(twcc_extension_uri) != std::string_view::npos) twcc = std::atoi(std::string(v).c_str());
    }
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || std::string_view(a->key) != "rtpmap" || !a->value) continue;
      std::string_view v(a->value);
      auto space = v.find(' ');
      if (space == std::string_view::npos) continue;
      if (lower(v.substr(space + 1)) != "h264/90000") continue;
      int pt = std::atoi(std::string(v.substr(0, space)).c_str());
      if (pt < 0 || pt > 127) continue;
      if (fmtp_param(media, pt, "packetization-mode").value_or("0") != "1") continue;
      std::string plid = lower(fmtp_param(media, pt, "profile-level-id").value_or("42001f"));
      int rank = 5;
      if (plid == "640c1f") rank = pt == default_h264_payload_type ? 0 : 1;
      else if (plid == "42e01f") rank = 2;
      else if (plid == "42001f") rank = 3;
      if (!best || rank < best->rank)
        best = Candidate{rank, H264Choice{static_cast<std::uint8_t>(pt), plid, twcc}};
    }
  }
  gst_sdp_message_free(msg);
  if (!best) return fail(no_h264_text);
  return best->choice;
}

std::string name_sent_track(const std::string& sdp, const std::string& stream, const std::string& track) {
  const std::string msid = stream + " " + track;
  std::string out;
  bool in_video = false;
  bool has_msid = false;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      in_video = line.starts_with("m=video");
      has_msid = false;
    }
    if (in_video && line.starts_with("a=ssrc:")) {
      auto at = line.find(" msid:");
      if (at != std::string::npos) line = line.substr(0, at) + " msid:" + msid;
    }
    if (in_video && line.starts_with("a=msid:")) {
      if (has_msid) continue;
      line = "a=msid:" + msid;
      has_msid = true;
    }
    if (in_video && !has_msid && (line == "a=sendonly" || line == "a=sendrecv")) {
      out += "a=msid:" + msid + "\r\n";
      has_msid = true;
    }
    out += line + "\r\n";
  }
  return out;
}

}  // namespace tamsvelo
