#include "stream/hub/hub.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tamsvelo {
namespace {
using namespace std::chrono_literals;

// Stands in for the capture worker: records how it was started and idles until its hub stops.
struct WorkerLog {
  // Total starts across all tests; the tests read started_for instead.
  std::atomic<int> started{0};
  // Starts per monitor modulo 128; counts are never reset, so every test uses its own monitor
  // numbers to keep them apart.
  std::atomic<int> started_for[128] = {};
  // Workers still inside idle_worker; TearDown waits for this to reach zero.
  std::atomic<int> running{0};
  std::atomic<std::size_t> stack_size{0};
  // Stays -1 unless a Linux thread records its detach state.
  std::atomic<int> detach_state{-1};
};
WorkerLog worker_log;

// Runs on the hub's worker thread and returns only once the hub's stopped flag is set, which tests
// see as running dropping.
void idle_worker(std::shared_ptr<Hub> hub, std::uint64_t monitor) {
  worker_log.running++;
#ifdef __linux__
  // Only glibc tells a thread its own attributes.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    std::size_t size = 0;
    int detach = -1;
    // Stored for the first-subscriber test to compare with 2 MiB and detached.
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_getdetachstate(&attr, &detach);
    worker_log.stack_size = size;
    worker_log.detach_state = detach;
    pthread_attr_destroy(&attr);
  }
#endif
  // Counted once the thread's attributes are recorded: a test that sees the start reads them.
  worker_log.started++;
  // Slot monitor % 128, so monitor 11 counts in slot 11.
  worker_log.started_for[monitor % 128]++;
  while (!hub->stopped.load()) std::this_thread::sleep_for(1ms);
  worker_log.running--;
}

template <class F>
bool eventually(F condition, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class HubTest : public ::testing::Test {
 protected:
  // set_capture_worker returns the worker it replaces, which TearDown puts back.
  void SetUp() override { previous_ = set_capture_worker(&idle_worker); }
  void TearDown() override {
    set_capture_worker(previous_);
    // Every subscription of the test is gone by now, so every idle worker must end.
    EXPECT_TRUE(eventually([] { return worker_log.running.load() == 0; }));
  }
  CaptureWorker previous_ = nullptr;
};

std::vector<std::uint64_t> ids_of(Hub& hub) {
  // Subscriber ids in list order, read through the list's with accessor.
  return hub.subscribers.with([](std::vector<Subscriber>& list) {
    std::vector<std::uint64_t> ids;
    for (auto& s : list) ids.push_back(s.id);
    return ids;
  });
}

SessionLog recorder(std::vector<std::string>& lines, std::mutex& m, std::string tag = {}) {
  // The callback captures the vector and mutex by reference, so both must outlive every hub
  // holding it; each line gets the tag prefix and is appended under the mutex.
  return std::make_shared<const std::function<void(std::string)>>([&lines, &m, tag](std::string text) {
    std::lock_guard lock(m);
    lines.push_back(tag + text);
  });
}

TEST_F(HubTest, FirstSubscriberStartsOneDetachedThreadWithTwoMebibyteStackOthersJoin) {
  auto& started = worker_log.started_for[11];
  auto [tx1, rx1] = make_frame_channel();
  auto [tx2, rx2] = make_frame_channel();
  Subscription a = subscribe(11, tx1, nullptr);
  // The worker starts on its own thread, so the test polls for the count instead of checking at
  // once.
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
#ifdef __linux__
  // The worker thread has a 2 MiB stack and was created detached, as read back inside idle_worker.
  EXPECT_EQ(worker_log.stack_size.load(), 2u * 1024 * 1024);
  EXPECT_EQ(worker_log.detach_state.load(), PTHREAD_CREATE_DETACHED);
#endif
  EXPECT_EQ(registered_hub(11), a.hub());
  EXPECT_FALSE(a.hub()->keyframe_requested.load());  // a new hub starts without a request
  EXPECT_FALSE(a.hub()->geometry.get().active);

  Subscription b = subscribe(11, tx2, nullptr);
  EXPECT_EQ(b.hub(), a.hub());
  // Joining an existing hub sets keyframe_requested, while the first subscriber left it false.
  EXPECT_TRUE(a.hub()->keyframe_requested.load());  // the joiner needs a key frame
  EXPECT_EQ(ids_of(*a.hub()), (std::vector<std::uint64_t>{a.id(), b.id()}));
  // The pause gives a wrongly started second worker time to show in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(a.monitor(), 11u);
}

TEST_F(HubTest, IdsCountAcrossHubsAndMonitorsGetHubsOfTheirOwn) {
  auto [tx, rx] = make_frame_channel();
  Subscription a = subscribe(21, tx, nullptr);
  Subscription b = subscribe(22, tx, nullptr);  // one channel may feed several subscriptions
  Subscription c = subscribe(21, tx, nullptr);
  // Ids come from one counter shared by all monitors: a, b and c are consecutive though b is on
  // monitor 22.
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(c.id(), a.id() + 2);
  EXPECT_GE(a.id(), 1u);
  EXPECT_NE(a.hub(), b.hub());
  EXPECT_EQ(a.hub(), c.hub());
  EXPECT_EQ(registered_hub(22), b.hub());
  EXPECT_TRUE(eventually([] { return worker_log.started_for[21] == 1 && worker_log.started_for[22] == 1; }));
}

TEST_F(HubTest, LastUnsubscribeStopsAndUnregistersThenANewHubStarts) {
  auto& started = worker_log.started_for[31];
  auto [tx, rx] = make_frame_channel();
  Subscription a = subscribe(31, tx, nullptr);
  Subscription b = subscribe(31, tx, nullptr);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  std::shared_ptr<Hub> first = a.hub();
  unsubscribe(a);
  // A released subscription tests false.
  EXPECT_FALSE(a);
  // With b still listed, the hub keeps running.
  EXPECT_FALSE(first->stopped.load());
  EXPECT_EQ(ids_of(*first), std::vector<std::uint64_t>{b.id()});
  unsubscribe(b);
  EXPECT_TRUE(first->stopped.load());
  EXPECT_EQ(registered_hub(31), nullptr);
  unsubscribe(b);  // a second call changes nothing

  Subscription c = subscribe(31, tx, nullptr);
  EXPECT_NE(c.hub(), first);
  EXPECT_FALSE(c.hub()->stopped.load());
  // The new hub starts its own worker, so the count for monitor 31 reaches 2.
  EXPECT_TRUE(eventually([&] { return started.load() == 2; }));
}

TEST_F(HubTest, StoppedEntryIsReplacedAndTheOldHubsLateUnsubscribeLeavesTheNewOne) {
  auto [tx, rx] = make_frame_channel();
  Subscription old_sub = subscribe(41, tx, nullptr);
  std::shared_ptr<Hub> old_hub = old_sub.hub();
  old_hub->stopped.store(true);  // as in the moment between an emptying unsubscribe and its unregistering
  // subscribe passes over a registered hub whose stopped flag is set and registers a new one.
  Subscription fresh = subscribe(41, tx, nullptr);
  EXPECT_NE(fresh.hub(), old_hub);
  EXPECT_EQ(registered_hub(41), fresh.hub());
  EXPECT_EQ(ids_of(*old_hub), std::vector<std::uint64_t>{old_sub.id()});  // nothing joined the stopped hub
  // Unsubscribing from the old hub must not unregister the entry that now names the fresh hub.
  unsubscribe(old_sub);
  EXPECT_EQ(registered_hub(41), fresh.hub());
  EXPECT_FALSE(fresh.hub()->stopped.load());
}

TEST_F(HubTest, FramesReachEverySubscriberAsOneSharedCopyAndGoneReceiversAreDropped) {
  auto [tx1, rx1] = make_frame_channel();
  auto [tx2, rx2] = make_frame_channel();
  auto [tx3, rx3] = make_frame_channel();
  Subscription a = subscribe(51, std::move(tx1), nullptr);
  Subscription b = subscribe(51, std::move(tx2), nullptr);
  Subscription c = subscribe(51, std::move(tx3), nullptr);
  Hub& hub = *a.hub();
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42};
  // One publish gives all three receivers frames over the same bytes.
  publish_frame(hub, au);
  auto f1 = rx1.try_receive();
  auto f2 = rx2.try_receive();
  auto f3 = rx3.try_receive();
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_TRUE(f1->shares_bytes_with(*f2));
  EXPECT_TRUE(f1->shares_bytes_with(*f3));
  EXPECT_EQ(std::vector<std::uint8_t>(f1->bytes().begin(), f1->bytes().end()), au);

  // Closing rx2 makes the next publish drop b from the list.
  rx2.close();
  publish_frame(hub, std::vector<std::uint8_t>{9});
  publish_frame(hub, std::vector<std::uint8_t>{});  // an empty access unit is delivered empty
  EXPECT_EQ(ids_of(hub), (std::vector<std::uint64_t>{a.id(), c.id()}));
  for (FrameReceiver* rx : {&rx1, &rx3}) {
    auto first = rx->try_receive();
    auto second = rx->try_receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 1u);
    EXPECT_TRUE(second->empty());
  }

  // Receivers gone everywhere: the list empties but the hub keeps running and stays registered.
  rx1.close();
  rx3.close();
  // With all receivers closed, publishing empties the list but neither stops nor unregisters the
  // hub.
  publish_frame(hub, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(ids_of(hub).empty());
  EXPECT_FALSE(hub.stopped.load());
  EXPECT_EQ(registered_hub(51), a.hub());
  // An unsubscribe whose id is no longer listed still stops the emptied hub.
  std::shared_ptr<Hub> kept = a.hub();
  // b's id left the list on an earlier publish, yet this call still stops and unregisters the
  // emptied hub.
  unsubscribe(b);
  EXPECT_TRUE(kept->stopped.load());
  EXPECT_EQ(registered_hub(51), nullptr);
}

TEST_F(HubTest, StatusLinesGoToEveryCallbackInSubscriptionOrder) {
  std::vector<std::string> lines;
  std::mutex m;
  auto [tx, rx] = make_frame_channel();
  Subscription a = subscribe(61, tx, recorder(lines, m, "a:"));
  Subscription b = subscribe(61, tx, recorder(lines, m, "b:"));
  Subscription c = subscribe(61, tx, recorder(lines, m, "c:"));
  // The callbacks run in subscription order, each line behind its own tag.
  publish_status(*a.hub(), "소프트웨어 방식 시작 (최대 1920×1080, 30fps)");
  EXPECT_EQ(lines, (std::vector<std::string>{"a:소프트웨어 방식 시작 (최대 1920×1080, 30fps)",
                                             "b:소프트웨어 방식 시작 (최대 1920×1080, 30fps)",
                                             "c:소프트웨어 방식 시작 (최대 1920×1080, 30fps)"}));
  // With b gone, the next line reaches a and then c.
  unsubscribe(b);
  publish_status(*a.hub(), "x");
  EXPECT_EQ(lines.back(), "c:x");
  EXPECT_EQ(lines[lines.size() - 2], "a:x");
}

TEST_F(HubTest, ReleasingASubscriptionUnsubscribesItOnce) {
  auto [tx, rx] = make_frame_channel();
  std::shared_ptr<Hub> hub;
  {
    Subscription a = subscribe(71, tx, nullptr);
    hub = a.hub();
    // Moving leaves a empty, so only moved unsubscribes when the scope ends, and the list holds
    // one entry meanwhile.
    Subscription moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(ids_of(*hub).size(), 1u);
  }
  // Leaving the scope released the only subscription, which stopped and unregistered the hub.
  EXPECT_TRUE(hub->stopped.load());
  EXPECT_EQ(registered_hub(71), nullptr);
  // The last sender went with the subscription: the receiver sees the end.
  { FrameSender gone = std::move(tx); }
  EXPECT_TRUE(rx.finished());
}

TEST_F(HubTest, ConcurrentSubscribersNeverLandOnAStoppedHub) {
  // Eight threads each run 400 rounds on monitors 81 to 83, holding at most three subscriptions at
  // a time.
  constexpr int threads = 8;
  constexpr int rounds = 400;
  std::atomic<int> on_stopped{0};
  std::atomic<int> without_frames{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::vector<Subscription> held;
      for (int r = 0; r < rounds; ++r) {
        // Subscribe when holding none, or on a coin flip while holding fewer than three; otherwise
        // release a randomly chosen held one.
        if (held.size() < 3 && (held.empty() || rng() % 2 == 0)) {
          auto [tx, rx] = make_frame_channel();
          Subscription s = subscribe(81 + rng() % 3, tx, nullptr);
          // While held, the hub cannot be stopped: we are on its list.
          if (s.hub()->stopped.load()) on_stopped++;
          // And the capture side reaches us.
          publish_frame(*s.hub(), std::vector<std::uint8_t>{1});
          // Every frame queued so far is drained; at least one must have arrived.
          bool got = false;
          while (auto f = rx.try_receive()) got = true;
          if (!got) without_frames++;
          held.push_back(std::move(s));
        } else {
          std::size_t i = rng() % held.size();
          unsubscribe(held[i]);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(on_stopped.load(), 0);
  EXPECT_EQ(without_frames.load(), 0);
  // Each thread's remaining subscriptions were released when its lambda returned, so after joining
  // all three monitors must be unregistered.
  for (std::uint64_t m = 81; m <= 83; ++m) EXPECT_EQ(registered_hub(m), nullptr);
}

}  // namespace
}  // namespace tamsvelo
