#pragma once
// An unbounded, multi-sender, single-receiver channel of encoded frames.
//
// The capture thread sends (never waits, never drops); a streaming session receives, either from
// a coroutine without blocking a thread:
//
//   auto [ec, frame] = co_await receiver.async_receive(asio::as_tuple(asio::use_awaitable));
//   // or: std::optional<EncodedFrame> f = co_await receiver.next();
//
// or, from a plain thread, with the blocking `receive_for`.
//
// Lifetime rules:
// - FrameSender is copyable; all copies are one sending side. When the last copy is released the
//   channel is closed: a receive then yields the frames still queued and after them end of
//   stream (asio::error::eof / std::nullopt).
// - FrameReceiver is move-only. Releasing it (or calling close()) marks the receiving side gone:
//   queued frames are dropped and every later send() returns false, which is how the hub notices
//   a viewer that went away.
// - At most one receive may be pending at a time. A pending async_receive honours per-operation
//   cancellation (completing with asio::error::operation_aborted); a frame is never lost to a
//   cancelled receive.
// - Completion handlers never run inside send(): they are posted to the handler's associated
//   executor (the coroutine's own executor for use_awaitable).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "stream/hub/encoded_frame.hpp"

namespace tamsvelo {

namespace detail {

using FrameHandler = boost::asio::any_completion_handler<void(boost::system::error_code, EncodedFrame)>;

struct FrameChannelState {
  std::mutex mutex;
  std::condition_variable ready;  // for receive_for
  std::deque<EncodedFrame> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  std::optional<FrameHandler> waiter;
  std::uint64_t waiter_serial = 0;
  // The receive whose frame is on its way to it but that was cancelled meanwhile.
  std::uint64_t cancelled_serial = 0;

  // Completes a handler off the caller's stack, on its own executor.
  static void complete(FrameHandler handler, boost::system::error_code ec, EncodedFrame frame);
  // Completes receive `serial` with a frame taken from the queue. A receive cancelled before the
  // completion runs (raced against a timer that won) gets operation_aborted, and its frame goes back
  // to the front of the queue: whoever cancelled it discards the result.
  static void deliver(const std::shared_ptr<FrameChannelState>& state, std::uint64_t serial, FrameHandler handler,
                      EncodedFrame frame);
  // Completes the job of take_ready_waiter.
  static void finish(const std::shared_ptr<FrameChannelState>& state, std::uint64_t serial, FrameHandler handler,
                     boost::system::error_code ec, EncodedFrame frame);
  // Takes the pending waiter (if any) with the front frame or end of stream. Called under lock;
  // the returned job must run after unlocking.
  std::optional<std::pair<FrameHandler, std::pair<boost::system::error_code, EncodedFrame>>>
  take_ready_waiter();
};

// Closes the sending side when the last FrameSender copy goes.
struct SenderGuard {
  explicit SenderGuard(std::shared_ptr<FrameChannelState> s) : state(std::move(s)) {}
  ~SenderGuard();
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  std::shared_ptr<FrameChannelState> state;
};

}  // namespace detail

class FrameSender {
 public:
  FrameSender() = default;
  // Queues the frame. Returns false (dropping it) when the receiving side is gone.
  bool send(EncodedFrame frame) const;
  // True while a receiver exists.
  bool receiver_alive() const;
  explicit operator bool() const { return guard_ != nullptr; }

 private:
  friend std::pair<FrameSender, class FrameReceiver> make_frame_channel();
  std::shared_ptr<detail::SenderGuard> guard_;
};

class FrameReceiver {
 public:
  FrameReceiver() = default;
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& other) noexcept;
  ~FrameReceiver();

  // Completion signature void(error_code, EncodedFrame): the next frame, asio::error::eof once
  // every sender is gone and the queue is empty, operation_aborted when cancelled.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, EncodedFrame)>(
        [state = state_](auto handler) { start_receive(state, detail::FrameHandler(std::move(handler))); },
        token);
  }

  // The next frame, or std::nullopt at end of stream. Throws on cancellation.
  boost::asio::awaitable<std::optional<EncodedFrame>> next();

  // Blocking receive for plain threads: the next frame, or std::nullopt at end of stream or when
  // `timeout` passes first.
  std::optional<EncodedFrame> receive_for(std::chrono::milliseconds timeout);
  // A queued frame without waiting.
  std::optional<EncodedFrame> try_receive();
  // True once every sender is gone and nothing is queued.
  bool finished() const;

  // Marks the receiving side gone (idempotent); the destructor does the same.
  void close();

 private:
  friend std::pair<FrameSender, FrameReceiver> make_frame_channel();
  static void start_receive(const std::shared_ptr<detail::FrameChannelState>& state,
                            detail::FrameHandler handler);
  std::shared_ptr<detail::FrameChannelState> state_;
};

std::pair<FrameSender, FrameReceiver> make_frame_channel();

}  // namespace tamsvelo
