#include "stream/hub/frame_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

EncodedFrame frame_of(std::vector<std::uint8_t> bytes) { return EncodedFrame::copy_of(bytes); }

TEST(EncodedFrame, CopiesShareOneBufferAndEmptyNeedsNone) {
  EncodedFrame a = frame_of({0, 0, 0, 1, 0x65});
  EncodedFrame b = a;
  EXPECT_TRUE(a.shares_bytes_with(b));
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.data()[4], 0x65);
  EncodedFrame empty = frame_of({});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(FrameChannel, CoroutineAwaitsFramesInOrderThenEndOfStream) {
  asio::io_context io;
  auto [sender, receiver] = make_frame_channel();
  std::vector<std::size_t> sizes;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto frame = co_await receiver.next()) sizes.push_back(frame->size());
        ended = true;
      },
      asio::detached);
  std::thread producer([s = std::move(sender)]() mutable {
    for (std::size_t n = 1; n <= 50; ++n) {
      EXPECT_TRUE(s.send(EncodedFrame::copy_of(std::vector<std::uint8_t>(n, 7))));
      if (n % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    // The last sender goes here: the receiver sees end of stream after the queued frames.
  });
  io.run();
  producer.join();
  ASSERT_EQ(sizes.size(), 50u);
  for (std::size_t n = 0; n < 50; ++n) EXPECT_EQ(sizes[n], n + 1);
  EXPECT_TRUE(ended);
}

TEST(FrameChannel, CancelledReceiveLosesNoFrame) {
  asio::io_context io;
  auto [sender, receiver] = make_frame_channel();
  asio::cancellation_signal cancel;
  boost::system::error_code first_error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, frame] = co_await receiver.async_receive(asio::as_tuple(asio::use_awaitable));
        first_error = ec;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::all);
  io.run();
  EXPECT_EQ(first_error, asio::error::operation_aborted);
  // A frame sent after the cancellation is still there for the next receive.
  ASSERT_TRUE(sender.send(frame_of({1, 2, 3})));
  io.restart();
  std::optional<EncodedFrame> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await receiver.next(); }, asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);
}

// A receive cancelled after its frame has left the queue but before its completion has run: a
// caller racing the receive against a timer (`receive || timer`, as a session does every tick)
// discards the loser's result whatever it is, so the receive must end as cancelled and the frame
// stay in the channel. Both ways a frame reaches a receive: queued before it, and sent to it.
TEST(FrameChannel, AReceiveCancelledWithItsFrameOnTheWayKeepsTheFrame) {
  for (const bool queued_first : {true, false}) {
    asio::io_context io;
    auto [sender, receiver] = make_frame_channel();
    if (queued_first) {
      ASSERT_TRUE(sender.send(frame_of({1, 2, 3})));
    }
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> outcome;
    receiver.async_receive(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, EncodedFrame) { outcome = ec; })));
    if (!queued_first) {
      ASSERT_TRUE(sender.send(frame_of({1, 2, 3})));
    }
    cancel.emit(asio::cancellation_type::all);  // the completion is queued on `io`, not yet run
    io.run();
    ASSERT_TRUE(outcome.has_value()) << queued_first;
    EXPECT_EQ(*outcome, asio::error::operation_aborted) << queued_first;
    auto kept = receiver.try_receive();
    ASSERT_TRUE(kept.has_value()) << queued_first;
    EXPECT_EQ(kept->size(), 3u);
  }
}

TEST(FrameChannel, DroppedReceiverMakesSendFailAndCopiesOfSenderKeepChannelOpen) {
  auto [sender, receiver] = make_frame_channel();
  FrameSender copy = sender;
  { FrameSender temp = std::move(sender); }  // one copy gone, the channel stays open
  EXPECT_TRUE(copy.send(frame_of({1})));
  EXPECT_FALSE(receiver.finished());
  auto got = receiver.receive_for(1s);
  ASSERT_TRUE(got.has_value());
  receiver.close();
  EXPECT_FALSE(copy.receiver_alive());
  EXPECT_FALSE(copy.send(frame_of({2})));
}

TEST(FrameChannel, BlockingReceiveTimesOutAndSeesEnd) {
  auto [sender, receiver] = make_frame_channel();
  EXPECT_FALSE(receiver.receive_for(20ms).has_value());
  EXPECT_FALSE(receiver.finished());
  { FrameSender gone = std::move(sender); }
  EXPECT_TRUE(receiver.finished());
  EXPECT_FALSE(receiver.receive_for(10s).has_value());  // returns at once: end of stream
}

}  // namespace
}  // namespace tamsvelo
