/*
 * Implements a frame queue between sender handles that share one SenderGuard and a single
 * FrameReceiver, with asynchronous, blocking and polling receives. FrameChannelState holds
 * everything shared under its mutex: the queue, at most one parked asynchronous waiter, the latest
 * receive's serial, a cancelled serial, and the two gone flags. Handlers are completed only after
 * the mutex is released, posted to their executor with blocking.never, so they never run inside
 * send, close or start_receive. Cancellation is matched by serial, and a frame already handed to a
 * delivery that is then cancelled goes back to the queue's front.
 */
#include "stream/hub/frame_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tamsvelo {
namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

void FrameChannelState::complete(FrameHandler handler, error_code ec, EncodedFrame frame) {
  // Uses the handler's executor, or the system executor if it has none; blocking.never makes
  // completion a post, never an inline call.
  auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                         asio::execution::blocking.never, asio::execution::relationship.fork);
  ex.execute(
      [h = std::move(handler), ec, f = std::move(frame)]() mutable { std::move(h)(ec, std::move(f)); });
}

void FrameChannelState::deliver(const std::shared_ptr<FrameChannelState>& state, std::uint64_t serial,
                                FrameHandler handler, EncodedFrame frame) {
  auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                         asio::execution::blocking.never, asio::execution::relationship.fork);
  ex.execute([h = std::move(handler), f = std::move(frame), weak = std::weak_ptr<FrameChannelState>(state),
              serial]() mutable {
    // The weak pointer lets the state die while a delivery is queued; in that case the frame
    // simply goes to the handler.
    if (auto s = weak.lock()) {
      std::unique_lock lock(s->mutex);
      // A cancel arrived after the frame left the queue. The frame returns to the front, keeping
      // order, unless the receiver has closed, and the handler sees operation_aborted.
      if (s->cancelled_serial == serial) {
        if (!s->receiver_gone) s->queue.push_front(std::move(f));
        lock.unlock();
        std::move(h)(asio::error::operation_aborted, EncodedFrame{});
        return;
      }
    }
    std::move(h)(error_code{}, std::move(f));
  });
}

void FrameChannelState::finish(const std::shared_ptr<FrameChannelState>& state, std::uint64_t serial,
                               FrameHandler handler, error_code ec, EncodedFrame frame) {
  // An error carries no frame to reclaim, so it skips the cancellation check.
  if (ec)
    complete(std::move(handler), ec, std::move(frame));
  else
    deliver(state, serial, std::move(handler), std::move(frame));
}

std::optional<std::pair<FrameHandler, std::pair<error_code, EncodedFrame>>>
FrameChannelState::take_ready_waiter() {
  // Called with the mutex held. Queued frames take priority over end of stream, so frames sent
  // before the last sender went are still delivered. If neither is available, the waiter stays
  // parked.
  if (!waiter) return std::nullopt;
  std::pair<error_code, EncodedFrame> outcome;
  if (!queue.empty()) {
    outcome.second = std::move(queue.front());
    queue.pop_front();
  } else if (senders_gone) {
    outcome.first = asio::error::eof;
  } else {
    return std::nullopt;
  }
  FrameHandler h = std::move(*waiter);
  waiter.reset();
  return std::make_pair(std::move(h), std::move(outcome));
}

SenderGuard::~SenderGuard() {
  std::unique_lock lock(state->mutex);
  // Runs when the guard shared by the senders is destroyed. It marks the end, wakes receive_for,
  // and completes a parked waiter with eof.
  state->senders_gone = true;
  auto job = state->take_ready_waiter();
  const std::uint64_t serial = state->waiter_serial;
  lock.unlock();
  state->ready.notify_all();
  if (job)
    FrameChannelState::finish(state, serial, std::move(job->first), job->second.first, std::move(job->second.second));
}

}  // namespace detail

std::pair<FrameSender, FrameReceiver> make_frame_channel() {
  auto state = std::make_shared<detail::FrameChannelState>();
  FrameSender sender;
  sender.guard_ = std::make_shared<detail::SenderGuard>(state);
  FrameReceiver receiver;
  receiver.state_ = std::move(state);
  return {std::move(sender), std::move(receiver)};
}

bool FrameSender::send(EncodedFrame frame) const {
  if (!guard_) return false;
  auto& state = guard_->state;
  std::unique_lock lock(state->mutex);
  // Once the receiver has closed, the frame is dropped and false is returned.
  if (state->receiver_gone) return false;
  state->queue.push_back(std::move(frame));
  auto job = state->take_ready_waiter();
  const std::uint64_t serial = state->waiter_serial;
  lock.unlock();
  // Wakes a receive_for blocked on the condition variable; a parked asynchronous waiter is served
  // through take_ready_waiter.
  state->ready.notify_all();
  if (job)
    detail::FrameChannelState::finish(state, serial, std::move(job->first), job->second.first,
                                      std::move(job->second.second));
  return true;
}

bool FrameSender::receiver_alive() const {
  if (!guard_) return false;
  std::lock_guard lock(guard_->state->mutex);
  return !guard_->state->receiver_gone;
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    // Closes the current channel first, so its senders see receiver_gone and its waiter is
    // aborted.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { close(); }

void FrameReceiver::close() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->receiver_gone = true;
  // Queued frames are dropped and later sends return false; a second close finds nothing left to
  // release.
  state_->queue.clear();
  std::optional<detail::FrameHandler> waiter = std::move(state_->waiter);
  state_->waiter.reset();
  lock.unlock();
  state_->ready.notify_all();
  if (waiter) detail::FrameChannelState::complete(std::move(*waiter), asio::error::operation_aborted, {});
}

namespace {
// Cancels the pending receive it was made for (and nothing later).
struct CancelWaiter {
  CancelWaiter(const std::shared_ptr<detail::FrameChannelState>& s, std::uint64_t n) : state(s), serial(n) {}
  void operator()(asio::cancellation_type) const {
    auto s = state.lock();
    if (!s) return;
    std::unique_lock lock(s->mutex);
    // A cancellation left over from an earlier receive does nothing.
    if (s->waiter_serial != serial) return;
    if (!s->waiter) {
      // Its frame is already on the way: the delivery takes it back.
      s->cancelled_serial = serial;
      return;
    }
    detail::FrameHandler h = std::move(*s->waiter);
    s->waiter.reset();
    lock.unlock();
    detail::FrameChannelState::complete(std::move(h), asio::error::operation_aborted, {});
  }
  std::weak_ptr<detail::FrameChannelState> state;
  std::uint64_t serial;
};
}  // namespace

void FrameReceiver::start_receive(const std::shared_ptr<detail::FrameChannelState>& state,
                                  detail::FrameHandler handler) {
  using detail::FrameChannelState;
  if (!state) {
    FrameChannelState::complete(std::move(handler), asio::error::bad_descriptor, {});
    return;
  }
  std::unique_lock lock(state->mutex);
  if (state->receiver_gone) {
    lock.unlock();
    FrameChannelState::complete(std::move(handler), asio::error::bad_descriptor, {});
    return;
  }
  // Only one asynchronous receive may be pending; a second one gets already_started.
  if (state->waiter) {
    lock.unlock();
    FrameChannelState::complete(std::move(handler), asio::error::already_started, {});
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  // A queued frame goes straight to deliver without parking a waiter. Its serial still lets a
  // cancellation in between send the frame back to the queue.
  if (!state->queue.empty()) {
    EncodedFrame frame = std::move(state->queue.front());
    state->queue.pop_front();
    const std::uint64_t serial = ++state->waiter_serial;
    lock.unlock();
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, serial);
    FrameChannelState::deliver(state, serial, std::move(handler), std::move(frame));
    return;
  }
  if (state->senders_gone) {
    lock.unlock();
    FrameChannelState::complete(std::move(handler), asio::error::eof, {});
    return;
  }
  // The handler stays parked until send or the guard's destructor serves it or a cancellation
  // aborts it.
  std::uint64_t serial = ++state->waiter_serial;
  state->waiter.emplace(std::move(handler));
  lock.unlock();
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, serial);
}

asio::awaitable<std::optional<EncodedFrame>> FrameReceiver::next() {
  auto [ec, frame] = co_await async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::nullopt;
  // Cancel, close and other errors surface as exceptions; only eof means the stream ended.
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(frame);
}

std::optional<EncodedFrame> FrameReceiver::receive_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // Wakes on a frame, on the senders going, or on the timeout. Only a queued frame is returned, so
  // a timeout and the end both give none.
  state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders_gone; });
  if (state_->queue.empty()) return std::nullopt;
  EncodedFrame frame = std::move(state_->queue.front());
  state_->queue.pop_front();
  return frame;
}

std::optional<EncodedFrame> FrameReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  EncodedFrame frame = std::move(state_->queue.front());
  state_->queue.pop_front();
  return frame;
}

bool FrameReceiver::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  // True only once the senders have gone and every queued frame has been taken.
  return state_->senders_gone && state_->queue.empty();
}

}  // namespace tamsvelo
