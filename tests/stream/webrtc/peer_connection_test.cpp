// The webrtcbin peer connection without a remote peer: the sent track and its key frame requests,
// and the header extension its payloader writes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <gst/app/app.h>
#include <gst/rtp/rtp.h>

#include <atomic>
#include <vector>

#include "core/runtime.hpp"
#include "stream/webrtc/peer_connection.hpp"
#include "stream/webrtc/peer_connection_testing.hpp"
#include "stream/webrtc/playout_delay.hpp"
#include "stream/webrtc/sdp.hpp"
#include "test_support.hpp"

namespace tamsvelo {
namespace {

// Needs no remote peer: a fresh connection whose log drops every line gets an H264 track built
// from payload type 108 and profile 42e01f, and the track must report 108 as its send payload and
// exactly one SSRC.
TEST(PeerConnection, AViewersKeyFrameRequestReachesTheTrack) {
  ASSERT_TRUE(ensure_gstreamer());
  Runtime runtime(2);
  SessionRecords session;
  session.log = make_session_log([](std::string) {});
  auto handler = std::make_shared<PeerHandler>(runtime, session, ChannelTaskFn{});
  auto peer = PeerConnection::create(loopback_ice_settings(), handler);
  ASSERT_TRUE(peer) << peer.error();
  auto track = (*peer)->add_video_track(H264Choice{108, "42e01f", 4});
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ((*track)->send_payload_type(), 108);
  ASSERT_EQ((*track)->ssrcs().size(), 1u);

  // The counter is atomic because the handler may run on a pipeline thread while the test thread
  // reads it.
  std::atomic<int> requests{0};
  (*track)->set_keyframe_request_handler([&] { requests++; });
  // What the RTP session sends upstream when the viewer's PLI or FIR arrives.
  GstPad* sink = gst_element_get_static_pad(PeerConnectionTesting::webrtcbin(**peer), "sink_0");
  ASSERT_NE(sink, nullptr);
  GstEvent* event = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                         gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                           nullptr));
  // A false push result is accepted when the handler has already counted the request, so the test
  // rests on the count and not on how far the event travelled.
  EXPECT_TRUE(gst_pad_push_event(sink, event) || requests > 0);
  gst_object_unref(sink);
  // One event must give exactly one call of the handler; the wait polls until the count reads one.
  ASSERT_TRUE(testing::eventually([&] { return requests.load() == 1; }));

  // A written sample goes into the pipeline; once the connection is gone writes fail.
  std::vector<std::uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  // A write with the track's own SSRC and payload type 108 is accepted.
  EXPECT_TRUE((*track)->write_sample(EncodedFrame::copy_of(idr), std::chrono::milliseconds(33),
                                     (*track)->ssrcs().front(), 108));
  // The same frame with SSRC 1, which is not the track's, is refused.
  EXPECT_FALSE((*track)->write_sample(EncodedFrame::copy_of(idr), std::chrono::milliseconds(33), 1, 108));
  // Destroying the connection while the track is still held leaves the track in place, but its
  // writes are refused from then on.
  peer->reset();
  EXPECT_FALSE((*track)->write_sample(EncodedFrame::copy_of(idr), std::chrono::milliseconds(33),
                                      (*track)->ssrcs().front(), 108));
}

// The payloader as the sent track sets it up, with the playout-delay extension under `id`: every
// packet of a picture carries minimum and maximum delay 0, and nothing else in the header.
TEST(PlayoutDelay, EveryPacketOfAPictureAsksForNoDelay) {
  ASSERT_TRUE(ensure_gstreamer());
  // Ids 1, 5 and 14 cover both ends and the middle of the one-byte header id range.
  for (int id : {1, 5, 14}) {
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src caps=video/x-h264,stream-format=byte-stream,alignment=au format=time "
        "! rtph264pay name=pay mtu=1200 aggregate-mode=zero-latency ! appsink name=sink sync=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
    // The extension is checked for its URI, given the id and handed to the payloader through its
    // add-extension signal; the test then releases its own references to the extension and the
    // payloader.
    GstRTPHeaderExtension* ext = new_playout_delay_extension();
    EXPECT_STREQ(gst_rtp_header_extension_get_uri(ext), playout_delay_extension_uri);
    gst_rtp_header_extension_set_id(ext, static_cast<guint>(id));
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
    gst_object_unref(pay);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // A picture too big for one packet.
    std::vector<std::uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84};
    // 4000 bytes against an MTU of 1200 cannot fit in three packets once the RTP header, the
    // extension and the fragment headers are taken out of each one, so the payloader must fragment
    // the picture into at least four.
    idr.resize(4000, 0x5a);
    GstBuffer* buffer = gst_buffer_new_memdup(idr.data(), idr.size());
    GST_BUFFER_PTS(buffer) = 0;
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    // End of stream after the one picture lets the pull loop stop as soon as the last packet is
    // taken, instead of waiting for the timeout.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);

    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    int packets = 0;
    // The loop ends when the sink reports end of stream or when five seconds pass with no sample.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp));
      // Every one-byte id from 1 to 14 is probed, so any extension the payloader writes besides
      // the configured one is caught.
      for (guint8 other = 1; other <= 14; ++other) {
        gpointer data = nullptr;
        guint size = 0;
        const bool present = gst_rtp_buffer_get_extension_onebyte_header(&rtp, other, 0, &data, &size);
        if (other != id) {
          EXPECT_FALSE(present) << "id " << other;
          continue;
        }
        ASSERT_TRUE(present) << "packet " << packets;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The playout-delay element holds two 12-bit values in three bytes, so a minimum and a
        // maximum of 0 come out as three zero bytes.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), (std::vector<std::uint8_t>{0, 0, 0}));
      }
      gst_rtp_buffer_unmap(&rtp);
      gst_sample_unref(sample);
      ++packets;
    }
    // Four is the least the 4000-byte picture can take, so this also shows that the extension is
    // checked on every fragment.
    EXPECT_GE(packets, 4) << "id " << id;
    gst_object_unref(sink);
    // The pipeline is brought to the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

}  // namespace
}  // namespace tamsvelo
