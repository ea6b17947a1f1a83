// What streaming a screen costs, paced at 30 frames per second as a viewer receives it: the
// program's capture worker (software path, through a hub) beside GStreamer's ximagesrc ! x264enc
// and ffmpeg's x11grab ! libx264 (ultrafast, zerolatency, the same bit rate and the same
// 1920x1080 limit), one after the other on the same private Xvfb screens, in one run.
//
// Scenes, drawn by a painter process of the bench's own (its CPU is not counted for anyone):
//   static        nothing moves
//   cursor+clock  a text cursor blinking twice a second and a clock changing once a second
//   scrolling     a 480x270 region of text scrolling by a row every 16 ms
//   full motion   the whole screen repainted every 33 ms
// Sizes 1920x1080, 2560x1440, 3840x2160. For each: frames per second sent and CPU in % of one core
// (user + system of the process doing the work, over the measured seconds), and for our path
// what it sent in kbit/s. "ours every tick" is
// our path made to capture and encode at every tick whether or not anything changed, as it did
// before it listened to the X server's change reports.
//
//   capture_cost_bench [--seconds 6] [--sizes 1080,1440,2160] [--scenes static,cursor,scroll,motion]
//                      [--peers x264,ffmpeg] [--pin]
// The machine is shared: run it pinned (taskset -c 4-7 capture_cost_bench) and compare the
// columns of one run, not runs. With --pin, the work measured (our capture and encoder threads, or
// a peer's whole process) runs alone on the last processor it is allowed, and the X server and
// the painter on the others, so "% of one core" is what one core gives and nothing shares it. A peer whose program or element is missing is skipped, saying so
// (x264enc: Debian's gstreamer1.0-plugins-ugly; ffmpeg: Debian's ffmpeg).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../desktop_painter.hpp"
#include "stream/capture/fit.hpp"
#include "stream/capture/stream_worker.hpp"
#include "stream/hub/hub.hpp"
#include "support/xvfb.hpp"

using namespace tamsvelo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- processors ----

// Set by --pin: the one processor the measured work runs on, and the rest for everything else.
bool pinning = false;
cpu_set_t measured_cpu, other_cpus;

bool set_up_pinning() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return false;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  CPU_ZERO(&measured_cpu);
  CPU_SET(last, &measured_cpu);
  other_cpus = allowed;
  CPU_CLR(last, &other_cpus);
  // The X server and the painter, started later from this thread, inherit the others.
  return sched_setaffinity(0, sizeof other_cpus, &other_cpus) == 0;
}

// The calling thread (and the threads and processes it starts from now on) on the measured processor.
void run_on_measured_cpu() {
  if (pinning) sched_setaffinity(0, sizeof measured_cpu, &measured_cpu);
}

int measured_cpu_number() {
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &measured_cpu)) return cpu;
  return -1;
}

// ---- the painter (a child process) ----

// Draws `scene` until the process is killed.
void paint(bench::DesktopPainter& painter, const std::string& scene) {
  const int width = painter.width(), height = painter.height();
  std::mt19937 rng(11);
  auto next = Clock::now();
  for (int n = 0;; ++n) {
    if (scene == "cursor") {
      // The caret every 500 ms, the clock's digits every second.
      painter.fill(width / 3 + 200, height / 3 + 100, 2, 18, n % 2 ? 0x202020 : 0xF0F0F0);
      if (n % 2 == 0)
        for (int d = 0; d < 5; ++d)
          painter.fill(width - 120 + d * 14, height - 30, 10, 18, (n / 2 + d) % 3 ? 0xFFFFFF : 0x303030);
      next += 500ms;
    } else if (scene == "scroll") {
      painter.scroll_step(n);
      next += 16ms;
    } else if (scene == "motion") {
      xcb_connection_t* c = painter.connection();
      const xcb_window_t root = painter.screen()->root;
      std::vector<xcb_rectangle_t> rects(40);
      for (auto& r : rects)
        r = {std::int16_t(rng() % width), std::int16_t(rng() % height), std::uint16_t(20 + rng() % 200),
             std::uint16_t(20 + rng() % 120)};
      std::uint32_t colour = rng() & 0xFFFFFF;
      xcb_change_gc(c, painter.gc(), XCB_GC_FOREGROUND, &colour);
      xcb_poly_fill_rectangle(c, root, painter.gc(), std::uint32_t(rects.size()), rects.data());
      // And the whole picture shifted, so every block of the screen changes.
      xcb_copy_area(c, root, root, painter.gc(), std::int16_t(n % 2 ? 3 : -3), 0, 0, 0, std::uint16_t(width),
                    std::uint16_t(height));
      next += 33ms;
    } else {
      next += 1s;
    }
    painter.sync();
    std::this_thread::sleep_until(next);
  }
}

pid_t start_painter(const char* self, const std::string& display, int w, int h, const std::string& scene) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--paint", display.c_str(), std::to_string(w).c_str(), std::to_string(h).c_str(),
          scene.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(1500ms);  // the painter has drawn the desktop
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// ---- CPU figures ----

double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double own_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

struct Figures {
  double fps = -1;
  double cpu_percent = -1;
  double kbit_per_second = -1;  // what our path sent; not measured for the peers
  double capture_percent = -1;  // of it, our capture thread's (grab, scale, conversion)
};

// ---- ours ----

// The screen as the capture loop saw it before it listened to the server's change reports: every
// tick captures, converts and encodes.
class EveryTick final : public ScreenSource {
 public:
  explicit EveryTick(std::unique_ptr<ScreenSource> inner) : inner_(std::move(inner)) {}
  std::pair<std::int32_t, std::int32_t> screen_size() override { return inner_->screen_size(); }
  Status open(const CaptureRect& r, std::int32_t w, std::int32_t h) override { return inner_->open(r, w, h); }
  Status resize(std::int32_t w, std::int32_t h) override { return inner_->resize(w, h); }
  bool grab() override { return inner_->grab(); }
  void draw_pointer() override { inner_->draw_pointer(); }
  const std::uint8_t* pixels() const override { return inner_->pixels(); }
  std::size_t stride() const override { return inner_->stride(); }
  Change wait_for_change(std::chrono::steady_clock::time_point) override { return Change::some; }
  bool picture_bands(const Band& band, std::span<const std::uint8_t> wanted) override {
    return inner_->picture_bands(band, wanted);
  }
  void mark_changed_rows(std::span<std::uint8_t> rows) const override { inner_->mark_changed_rows(rows); }

 private:
  std::unique_ptr<ScreenSource> inner_;
};

Figures run_ours(int seconds, bool every_tick) {
  auto hub = std::make_shared<Hub>();
  auto [tx, rx] = make_frame_channel();
  auto status = std::make_shared<const std::function<void(std::string)>>([](std::string) {});
  hub->subscribers.with([&](std::vector<Subscriber>& list) { list.push_back(Subscriber{tx, status, 1}); });
  WorkerDeps deps;
  deps.software_forced = [] { return true; };
  if (every_tick) deps.screen = [] { return std::make_unique<EveryTick>(open_screen_source()); };
  // The encoder's thread is started by the worker's and inherits its processor.
  std::thread worker([&] {
    run_on_measured_cpu();
    run_stream_worker(hub, 0, deps);
  });
  // Set-up and the first pictures are not measured.
  std::this_thread::sleep_for(1500ms);
  while (rx.try_receive()) {
  }
  clockid_t capture_clock{};
  pthread_getcpuclockid(worker.native_handle(), &capture_clock);
  double k0 = cpu_seconds(capture_clock);
  double c0 = own_cpu_seconds();
  auto t0 = Clock::now();
  int frames = 0;
  double bytes = 0;
  auto end = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (auto frame = rx.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms)) {
      ++frames;
      bytes += double(frame->size());
    }
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = own_cpu_seconds() - c0;
  double capture_cpu = cpu_seconds(capture_clock) - k0;
  hub->stopped = true;
  worker.join();
  return {frames / wall, 100 * cpu / wall, 8 * bytes / 1000 / wall, 100 * capture_cpu / wall};
}

// ---- peers ----

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool gst_element_present(const std::string& element) {
  return std::system(("gst-inspect-1.0 " + element + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `argv` for `seconds` after a warm-up; its CPU over the measured seconds. Frames are not
// counted for the peers (they capture at the rate asked for unless they cannot keep up, which
// the CPU figure shows as a full core).
Figures run_peer(const std::vector<std::string>& argv, int seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    run_on_measured_cpu();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  std::this_thread::sleep_for(1500ms);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, WNOHANG) == pid) return {};
  double c0 = process_cpu_seconds(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = process_cpu_seconds(pid) - c0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  stop(pid);
  return {-1, 100 * cpu / wall};
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

// Our cells also say, in brackets, the capture thread's share (grab, scaling, conversion; the
// rest is the encoder's), and what was sent, in kbit/s: at the same rate, a loop that hands the
// encoder other pictures shows there.
void print_cell(const Figures& f) {
  if (f.cpu_percent < 0) {
    std::printf(" %*s", f.kbit_per_second < 0 ? 16 : 35, "-");
  } else if (f.fps < 0) {
    std::printf(" %15.1f%%", f.cpu_percent);
  } else {
    std::printf(" %6.1f%% (%4.1f%%) %5.1ffps %5.0fkb/s", f.cpu_percent, f.capture_percent, f.fps, f.kbit_per_second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--paint") == 0) {
    bench::DesktopPainter painter(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    paint(painter, argv[5]);
    return 0;
  }
  int seconds = 6;
  std::vector<std::string> sizes = {"1080", "1440", "2160"};
  std::vector<std::string> scenes = {"static", "cursor", "scroll", "motion"};
  std::vector<std::string> peers = {"x264", "ffmpeg"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool valued = i + 1 < argc;
    if (a == "--pin") pinning = true;
    else if (a == "--seconds" && valued) seconds = std::atoi(argv[++i]);
    else if (a == "--sizes" && valued) sizes = split(argv[++i]);
    else if (a == "--scenes" && valued) scenes = split(argv[++i]);
    else if (a == "--peers" && valued) peers = split(argv[++i]);
    else {
      std::printf("usage: %s [--seconds 6] [--sizes 1080,1440,2160] [--scenes static,cursor,scroll,motion]\n"
                  "       [--peers x264,ffmpeg] [--pin]\n", argv[0]);
      return 2;
    }
  }
  if (pinning && !set_up_pinning()) {
    std::printf("--pin needs at least two processors to run on\n");
    return 2;
  }
  const bool want_x264 = std::find(peers.begin(), peers.end(), "x264") != peers.end();
  const bool want_ffmpeg = std::find(peers.begin(), peers.end(), "ffmpeg") != peers.end();
  const bool have_x264 = want_x264 && on_path("gst-launch-1.0") && gst_element_present("x264enc");
  const bool have_ffmpeg = want_ffmpeg && on_path("ffmpeg");
  if (want_x264 && !have_x264) std::printf("gst-launch-1.0 with x264enc: not installed, skipped\n");
  if (want_ffmpeg && !have_ffmpeg) std::printf("ffmpeg: not installed, skipped\n");

  std::printf("30 fps at most, the picture fitted into 1920x1080; CPU in %% of one core over %d s\n", seconds);
  if (pinning) std::printf("measured work alone on processor %d; X server and painter on the others\n", measured_cpu_number());
  std::printf("%-10s %-13s %35s %35s %16s %16s\n", "screen", "scene", "ours", "ours every tick", "gst x264enc",
              "ffmpeg libx264");
  for (const auto& size : sizes) {
    const int h = std::atoi(size.c_str());
    const int w = h * 16 / 9;
    OutputSize out = fit_software(w, h);
    const std::string kbit = std::to_string(software_bit_rate(out.width, out.height) / 1000);
    for (const auto& scene : scenes) {
      testing::Xvfb xvfb(w, h);
      xvfb.make_current();
      pid_t painter = start_painter(argv[0], xvfb.display(), w, h, scene);
      Figures ours = run_ours(seconds, false);
      Figures every_tick = run_ours(seconds, true);
      Figures x264, ffmpeg;
      if (have_x264)
        x264 = run_peer({"gst-launch-1.0", "-q", "ximagesrc", "display-name=" + xvfb.display(), "use-damage=false",
                         "show-pointer=true", "!", "video/x-raw,framerate=30/1", "!", "videoscale", "!",
                         "video/x-raw,width=" + std::to_string(out.width) + ",height=" + std::to_string(out.height),
                         "!", "videoconvert", "!", "video/x-raw,format=I420", "!", "x264enc", "tune=zerolatency",
                         "speed-preset=ultrafast", "bitrate=" + kbit, "!", "fakesink", "sync=false"},
                        seconds);
      if (have_ffmpeg)
        ffmpeg = run_peer({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "1",
                           "-framerate", "30", "-video_size", std::to_string(w) + "x" + std::to_string(h), "-i",
                           xvfb.display(), "-vf",
                           "scale=" + std::to_string(out.width) + ":" + std::to_string(out.height) +
                               ",format=yuv420p",
                           "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", kbit + "k",
                           "-f", "null", "-"},
                          seconds);
      stop(painter);
      std::printf("%-10s %-13s", (std::to_string(w) + "x" + std::to_string(h)).c_str(),
                  scene == "cursor" ? "cursor+clock" : scene == "scroll" ? "scrolling"
                                                   : scene == "motion" ? "full motion"
                                                                       : scene.c_str());
      print_cell(ours);
      print_cell(every_tick);
      print_cell(x264);
      print_cell(ffmpeg);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
