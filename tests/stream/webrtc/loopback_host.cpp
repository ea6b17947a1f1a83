// The host side of a loopback session for end-to-end tests and the latency benchmark: answers
// offers read from standard input and reports everything on standard output, one JSON object a
// line.
//   in:  {"offer": sdp, "mon"?: n, "id"?: any}  {"close": true, "id"?: any}  {"stats": true}  {"quit": true}
//   out: {"answer": sdp, "id"} | {"reject": text, "id"} (the offer's id, null without one), {"log": line}, {"hub_stopped": monitor},
//        {"capture_started": monitor} (with --xvfb),
//        {"pub": counter, "t": unix ms} (with --stamps), {"closed": true, "id"},
//        {"stats": {"threads": n, "fds": n, "rss_kb": n, "heap_kb": n, "sessions": n}} (this process: /proc/self
//        and the allocator's bytes in use)
// {"quit": true} (or the end of standard input) closes every open session as {"close": true} does and
// ends the program once every session and capture thread has ended.
// Options: --width W --height H --fps F [--stamps] [--connect-timeout-ms N] [--xvfb]
// The picture is generated (OpenH264) and published through the monitor hubs; with --xvfb the
// program's own capture worker captures a private Xvfb screen of W x H instead (and the data
// channel's input goes there), announced as {"display": ":N"}.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "stream/capture/stream_worker.hpp"
#include "stream/hub/hub.hpp"
#include "stream/webrtc/answerer.hpp"
#include "support/xvfb.hpp"
#include "synthetic_source.hpp"

using namespace tamsvelo;
using nlohmann::json;

namespace {

std::mutex out_mutex;
void emit(const json& line) {
  std::lock_guard lock(out_mutex);
  std::string text = line.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

double unix_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Capture threads still in their worker. A capture thread hands frames to sessions' tasks through
// the runtime's executors and reads the screen: the program ends only once none is left. (One
// started so late that it is not counted yet finds its hub stopped, every session having left
// it, and returns at once.)
std::mutex capture_mutex;
int captures_running = 0;

struct CountedCapture {
  CountedCapture() {
    std::lock_guard lock(capture_mutex);
    ++captures_running;
  }
  ~CountedCapture() {
    std::lock_guard lock(capture_mutex);
    --captures_running;
  }
  CountedCapture(const CountedCapture&) = delete;
  CountedCapture& operator=(const CountedCapture&) = delete;
};

int running_captures() {
  std::lock_guard lock(capture_mutex);
  return captures_running;
}

// The program's capture worker, reporting when its thread ends (its hub stopped).
void capture_and_report(std::shared_ptr<Hub> hub, std::uint64_t monitor) {
  CountedCapture counted;
  emit({{"capture_started", monitor}});
  stream_worker(hub, monitor);
  if (hub->stopped) emit({{"hub_stopped", monitor}});
}

void synthetic_capture(std::shared_ptr<Hub> hub, std::uint64_t monitor) {
  CountedCapture counted;
  testing::synthetic_worker(std::move(hub), monitor);
}

std::size_t entries_in(const char* folder) {
  std::error_code error;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
       it.increment(error))
    ++n;
  return n;
}

// Bytes the allocator has handed out and not got back, over all arenas: unlike the resident size it
// does not count freed memory an arena keeps for reuse, so it moves only with what is really held.
long heap_in_use_kb() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// How long sessions may take to end once the program is told to quit.
constexpr std::chrono::seconds quit_deadline{10};

}  // namespace

int main(int argc, char** argv) {
  testing::SyntheticSpec spec;
  bool stamps = false;
  bool xvfb = false;
  std::chrono::milliseconds connect_timeout = connect_deadline;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : 0; };
    if (a == "--width") spec.width = next();
    else if (a == "--height") spec.height = next();
    else if (a == "--fps") spec.fps = next();
    else if (a == "--bitrate") spec.bitrate = next();
    else if (a == "--stamps") stamps = true;
    else if (a == "--xvfb") xvfb = true;
    else if (a == "--connect-timeout-ms") connect_timeout = std::chrono::milliseconds(next());
  }
  testing::configure_synthetic_source(
      spec,
      stamps ? testing::PublishObserver([](std::uint64_t, std::uint32_t counter) {
        emit({{"pub", counter}, {"t", unix_ms()}});
      })
             : testing::PublishObserver{},
      [](std::uint64_t monitor) { emit({{"hub_stopped", monitor}}); });
  std::unique_ptr<testing::Xvfb> screen;
  if (xvfb) {
    screen = std::make_unique<testing::Xvfb>(spec.width, spec.height);
    screen->make_current();
    screen->run("xsetroot -solid '#3366aa'");
    emit({{"display", screen->display()}});
  }
  set_capture_worker(xvfb ? &capture_and_report : &synthetic_capture);

  Runtime runtime(2);
  auto log = make_session_log([](std::string line) { emit({{"log", line}}); });
  auto session = std::make_shared<std::mutex>();
  // Every answered session stays open (releasing a handle would tear its connection down).
  using Sessions = std::vector<std::pair<json, SessionHandle>>;
  auto handles = std::make_shared<Sessions>();
  // What the program waits for before it ends (under the same lock): offers still being answered,
  // and every connection answered, which lives as long as its session's streaming task or a close
  // of it still runs.
  struct Answered {
    int answering = 0;
    std::vector<std::weak_ptr<PeerConnection>> peers;
  };
  auto answered = std::make_shared<Answered>();

  // {"close": true} closes every open session, {"close": true, "id": x} the one answered for x.
  auto close_sessions = [&](const json& in) {
    Sessions closing;
    {
      std::lock_guard lock(*session);
      for (auto it = handles->begin(); it != handles->end();) {
        if (!in.contains("id") || it->first == in["id"]) {
          closing.push_back(*it);
          it = handles->erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [id, h] : closing)
      runtime.spawn(
          [](SessionHandle h, json id) -> boost::asio::awaitable<void> {
            h.stop->exchange(true);
            (void)co_await h.peer->close();
            emit({{"closed", true}, {"id", id}});
          }(h, id),
          "close");
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    json in = json::parse(line, nullptr, false);
    if (!in.is_object()) continue;
    if (in.contains("offer")) {
      std::optional<std::uint64_t> mon;
      if (in.contains("mon")) mon = in["mon"].get<std::uint64_t>();
      AnswerOptions options;
      options.ice = loopback_ice_settings();
      options.connect_timeout = connect_timeout;
      options.list_monitors = [] { return std::vector<MonitorInfo>{}; };
      {
        std::lock_guard lock(*session);
        ++answered->answering;
      }
      runtime.spawn(
          [](Runtime& rt, std::optional<std::uint64_t> mon, std::string sdp, SessionLog log, AnswerOptions options,
             std::shared_ptr<std::mutex> m, std::shared_ptr<Sessions> handles, std::shared_ptr<Answered> answered,
             json id) -> boost::asio::awaitable<void> {
            // Counted down however the answer ends, an exception included.
            struct Answering {
              std::mutex& m;
              Answered& answered;
              ~Answering() {
                std::lock_guard lock(m);
                --answered.answering;
              }
            } answering{*m, *answered};
            const SessionDescription offer{"offer", std::move(sdp)};
            auto result = co_await create_answer(rt, mon, offer, log, options);
            if (!result) {
              emit({{"reject", result.error()}, {"id", id}});
              co_return;
            }
            {
              std::lock_guard lock(*m);
              handles->emplace_back(id, result->handle);
              answered->peers.push_back(result->handle.peer);
            }
            emit({{"answer", result->description.sdp}, {"id", id}});
          }(runtime, mon, in["offer"].get<std::string>(), log, options, session, handles, answered,
            in.value("id", json())),
          "answer");
    } else if (in.contains("close")) {
      close_sessions(in);
    } else if (in.contains("stats")) {
      std::size_t open_sessions = 0;
      {
        std::lock_guard lock(*session);
        open_sessions = handles->size();
      }
      // The directory's own descriptor is open while it is listed.
      emit({{"stats",
             {{"threads", entries_in("/proc/self/task")}, {"fds", entries_in("/proc/self/fd") - 1},
              {"rss_kb", resident_kb()}, {"heap_kb", heap_in_use_kb()},
              {"sessions", open_sessions}}}});
    } else if (in.contains("quit")) {
      break;
    }
  }

  // The runtime and the screen go last: until every session has ended, its streaming task, its
  // connection's threads and its hub's capture thread hand work to the runtime's executors, and a
  // capture thread reads the screen. Sessions still open are closed (answers still coming are
  // closed as they come), and the program waits for all of it to end.
  const auto give_up = std::chrono::steady_clock::now() + quit_deadline;
  for (;;) {
    close_sessions(json::object());
    bool sessions_ended = false;
    {
      std::lock_guard lock(*session);
      std::erase_if(answered->peers, [](const auto& peer) { return peer.expired(); });
      sessions_ended = answered->answering == 0 && answered->peers.empty() && handles->empty();
    }
    if (sessions_ended && running_captures() == 0) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      // Ending now would free what those threads still use: leave without running a destructor.
      std::fprintf(stderr, "webrtc_loopback_host: sessions still running %lld s after quit\n",
                   static_cast<long long>(quit_deadline.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runtime.shutdown();
  return 0;
}
