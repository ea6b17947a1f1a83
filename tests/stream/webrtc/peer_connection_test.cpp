// The webrtcbin peer connection without a remote peer: the sent track and its key frame requests.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime.hpp"
#include "stream/webrtc/peer_connection.hpp"
#include "stream/webrtc/peer_connection_testing.hpp"
#include "test_support.hpp"

namespace tamsvelo {
namespace {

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

  std::atomic<int> requests{0};
  (*track)->set_keyframe_request_handler([&] { requests++; });
  // What the RTP session sends upstream when the viewer's PLI or FIR arrives.
  GstPad* sink = gst_element_get_static_pad(PeerConnectionTesting::webrtcbin(**peer), "sink_0");
  ASSERT_NE(sink, nullptr);
  GstEvent* event = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                         gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                           nullptr));
  EXPECT_TRUE(gst_pad_push_event(sink, event) || requests > 0);
  gst_object_unref(sink);
  ASSERT_TRUE(testing::eventually([&] { return requests.load() == 1; }));

  // A written sample goes into the pipeline; once the connection is gone writes fail.
  std::vector<std::uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  EXPECT_TRUE((*track)->write_sample(EncodedFrame::copy_of(idr), std::chrono::milliseconds(33),
                                     (*track)->ssrcs().front(), 108));
  EXPECT_FALSE((*track)->write_sample(EncodedFrame::copy_of(idr), std::chrono::milliseconds(33), 1, 108));
  peer->reset();
  EXPECT_FALSE((*track)->write_sample(EncodedFrame::copy_of(idr), std::chrono::milliseconds(33),
                                      (*track)->ssrcs().front(), 108));
}

}  // namespace
}  // namespace tamsvelo
