#include "stream/capture/encode_stage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stream/capture/h264_decoder.hpp"
#include "stream/encode/h264_encoder.hpp"
#include "stream/hub/hub.hpp"

namespace tamsvelo {
namespace {

// A hub with one subscriber whose frames the test reads.
struct Listener {
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  FrameReceiver frames;

  Listener() {
    auto [tx, rx] = make_frame_channel();
    frames = std::move(rx);
    auto status = std::make_shared<const std::function<void(std::string)>>([](std::string) {});
    hub->subscribers.with([&](std::vector<Subscriber>& list) { list.push_back(Subscriber{tx, status, 1}); });
  }

  std::vector<EncodedFrame> published() {
    std::vector<EncodedFrame> out;
    while (auto f = frames.try_receive()) out.push_back(*f);
    return out;
  }
};

std::unique_ptr<H264Encoder> new_encoder() {
  auto created = H264Encoder::create();
  EXPECT_TRUE(created) << (created ? "" : created.error());
  return created ? std::move(created.value()) : nullptr;
}

// Rows of one shade each, tightly packed I420.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> i420(std::size_t(w) * h * 3 / 2, 128);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) i420[i] = std::uint8_t(i / w % 200 + 16);
  return i420;
}

// The stage sets a new encoder up itself, at the stage's size and rate, before it takes a picture:
// the first wait returns once that is done, and the pictures it encodes decode at that size.
TEST(EncodeStage, SetsUpTheEncoderItIsGivenBeforeItsFirstPicture) {
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{320, 240}, Case{1364, 768}}) {
    Listener l;
    auto encoder = new_encoder();
    ASSERT_TRUE(encoder);
    ASSERT_FALSE(encoder->initialized());
    EncodeStage stage(*l.hub, *encoder, c.w, c.h, 2'000'000);
    ASSERT_TRUE(stage.wait()) << c.w;
    EXPECT_TRUE(encoder->initialized());
    EXPECT_EQ(encoder->bit_rate(), 2'000'000u);
    EXPECT_TRUE(l.published().empty()) << "nothing is published before a picture is handed over";

    auto first = picture(c.w, c.h);
    stage.submit(first.data(), true);
    ASSERT_TRUE(stage.wait());
    auto second = picture(c.w, c.h);
    second[0] ^= 0xFF;
    stage.submit(second.data(), false);
    ASSERT_TRUE(stage.wait());

    auto frames = l.published();
    ASSERT_EQ(frames.size(), 2u) << c.w;
    EXPECT_TRUE(testing::is_idr(frames[0].bytes()));
    EXPECT_FALSE(testing::is_idr(frames[1].bytes()));
    testing::H264Decoder decoder;
    ASSERT_TRUE(decoder.decode(frames[0]));
    EXPECT_EQ(decoder.width, int(c.w));
    EXPECT_EQ(decoder.height, int(c.h));
  }
}

// An encoder set up before the stage is taken as it is, not set up again at the stage's size.
TEST(EncodeStage, KeepsAnEncoderThatIsAlreadySetUp) {
  Listener l;
  auto encoder = new_encoder();
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->initialize(320, 240, 3'000'000));
  // A size the encoder refuses: setting it up again would fail.
  EncodeStage stage(*l.hub, *encoder, 0, 0, 2'000'000);
  ASSERT_TRUE(stage.wait());
  EXPECT_EQ(encoder->bit_rate(), 3'000'000u);
}

// A set-up that fails is what every wait answers, and no picture handed over is encoded.
TEST(EncodeStage, AFailedSetUpIsReportedByEveryWaitAndNothingIsEncoded) {
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{0, 0}, Case{8192, 8192}}) {
    Listener l;
    auto encoder = new_encoder();
    ASSERT_TRUE(encoder);
    EncodeStage stage(*l.hub, *encoder, c.w, c.h, 2'000'000);
    Status first = stage.wait();
    ASSERT_FALSE(first) << c.w;
    EXPECT_TRUE(first.error().starts_with("인코딩 실패: ")) << first.error();
    EXPECT_FALSE(encoder->initialized());

    auto some = picture(16, 16);
    stage.submit(some.data(), true);
    Status again = stage.wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
    EXPECT_TRUE(l.published().empty());
  }
}

}  // namespace
}  // namespace tamsvelo
