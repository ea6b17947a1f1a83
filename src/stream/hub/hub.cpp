#include "stream/hub/hub.hpp"

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "stream/capture/stream_worker.hpp"

namespace tamsvelo {
namespace {

struct Registry {
  std::mutex mutex;
  std::optional<std::map<std::uint64_t, std::shared_ptr<Hub>>> hubs;  // made at first subscribe
};

Registry& hub_registry() {
  static Registry r;
  return r;
}

// Each session brings threads of its own (a capture thread and its encoder's, WebRTC's and the
// network's), and glibc gives threads allocator arenas of their own, up to eight per processor,
// each keeping what was freed in it for reuse: after a few sessions a host holds tens of
// megabytes it no longer uses. Two arenas are shared by every thread instead, so what one session
// freed serves the next. Set before main, while no second thread exists; it is the program's own
// setting, whatever the environment says.
#if defined(__GLIBC__)
[[maybe_unused]] const bool arenas_bounded = [] { return ::mallopt(M_ARENA_MAX, 2) == 1; }();
#endif

std::atomic<std::uint64_t> next_subscriber_id{1};
std::atomic<CaptureWorker> capture_worker{&stream_worker};

struct ThreadStart {
  CaptureWorker worker;
  std::shared_ptr<Hub> hub;
  std::uint64_t monitor;
};

void* capture_thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->worker(std::move(start->hub), start->monitor);
  return nullptr;
}

[[noreturn]] void fatal(const char* what, int err) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, std::strerror(err));
  std::abort();
}

void start_capture_thread(std::shared_ptr<Hub> hub, std::uint64_t monitor) {
  constexpr std::size_t stack_size = 2 * 1024 * 1024;
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) fatal("capture thread attributes", e);
  if (int e = pthread_attr_setstacksize(&attr, stack_size)) fatal("capture thread stack", e);
  if (int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) fatal("capture thread detach", e);
  auto* start = new ThreadStart{capture_worker.load(), std::move(hub), monitor};
  pthread_t thread;
  int e = pthread_create(&thread, &attr, &capture_thread_main, start);
  pthread_attr_destroy(&attr);
  if (e) {
    delete start;
    fatal("capture thread start", e);
  }
}

}  // namespace

Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::move(other.hub_)), id_(other.id_), monitor_(other.monitor_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    unsubscribe(*this);
    hub_ = std::move(other.hub_);
    id_ = other.id_;
    monitor_ = other.monitor_;
  }
  return *this;
}

Subscription::~Subscription() { unsubscribe(*this); }

Subscription subscribe(std::uint64_t monitor, FrameSender frames, SessionLog status) {
  const std::uint64_t id = next_subscriber_id.fetch_add(1);
  Registry& reg = hub_registry();
  std::lock_guard registry_lock(reg.mutex);
  if (!reg.hubs) reg.hubs.emplace();
  auto& hubs = *reg.hubs;

  if (auto it = hubs.find(monitor); it != hubs.end()) {
    std::shared_ptr<Hub> hub = it->second;
    // Tested and appended under the list lock, where unsubscribe empties and stops: a subscriber
    // is never added to a hub that is being stopped.
    bool joined = hub->subscribers.with([&](std::vector<Subscriber>& list) {
      if (hub->stopped.load()) return false;
      list.push_back(Subscriber{std::move(frames), std::move(status), id});
      return true;
    });
    if (joined) {
      hub->keyframe_requested.store(true);
      return Subscription(std::move(hub), id, monitor);
    }
  }

  auto hub = std::make_shared<Hub>();
  hub->subscribers.with([&](std::vector<Subscriber>& list) {
    list.push_back(Subscriber{std::move(frames), std::move(status), id});
  });
  hubs[monitor] = hub;  // replaces a stopped hub, whose thread ends on its own
  start_capture_thread(hub, monitor);
  return Subscription(std::move(hub), id, monitor);
}

void unsubscribe(Subscription& subscription) {
  std::shared_ptr<Hub> hub = std::move(subscription.hub_);
  if (!hub) return;
  std::vector<Subscriber> removed;
  bool emptied = hub->subscribers.with([&](std::vector<Subscriber>& list) {
    auto keep = std::stable_partition(list.begin(), list.end(),
                                      [&](const Subscriber& s) { return s.id != subscription.id_; });
    std::move(keep, list.end(), std::back_inserter(removed));
    list.erase(keep, list.end());
    if (!list.empty()) return false;
    hub->stopped.store(true);
    return true;
  });
  removed.clear();  // releases senders and callbacks outside the list lock
  hub->budget.leave(subscription.id_);
  if (emptied) {
    Registry& reg = hub_registry();
    std::lock_guard registry_lock(reg.mutex);
    if (reg.hubs) {
      auto it = reg.hubs->find(subscription.monitor_);
      if (it != reg.hubs->end() && it->second == hub) reg.hubs->erase(it);
    }
  }
}

void publish_frame(Hub& hub, std::span<const std::uint8_t> bytes) {
  EncodedFrame frame = EncodedFrame::copy_of(bytes);
  std::vector<Subscriber> gone;
  hub.subscribers.with([&](std::vector<Subscriber>& list) {
    std::vector<Subscriber> kept;
    kept.reserve(list.size());
    for (Subscriber& s : list) {
      if (s.frames.send(frame))
        kept.push_back(std::move(s));
      else
        gone.push_back(std::move(s));
    }
    list = std::move(kept);
  });
  for (const Subscriber& s : gone) hub.budget.leave(s.id);
  // `gone` is released here, outside the list lock.
}

void publish_status(Hub& hub, std::string text) {
  hub.subscribers.with([&](std::vector<Subscriber>& list) {
    for (const Subscriber& s : list)
      if (s.status && *s.status) (*s.status)(text);
  });
}

std::shared_ptr<Hub> registered_hub(std::uint64_t monitor) {
  Registry& reg = hub_registry();
  std::lock_guard registry_lock(reg.mutex);
  if (!reg.hubs) return nullptr;
  auto it = reg.hubs->find(monitor);
  return it == reg.hubs->end() ? nullptr : it->second;
}

CaptureWorker set_capture_worker(CaptureWorker worker) { return capture_worker.exchange(worker); }

}  // namespace tamsvelo
