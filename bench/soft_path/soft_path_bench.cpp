// The whole software path, unpaced: X11 capture (MIT-SHM), box scaling when needed, pointer,
// BGRA -> I420 and OpenH264, on a private Xvfb showing a desktop-like picture. Each size is run
// twice: with a static screen, and with a 480 x 270 window region whose content scrolls up by a
// row every frame (as scrolling text would). Every captured frame is hashed, and the number of
// frames that differ from the one before is printed, so a "changing" figure is known to be one.
//
//   soft_path_bench            our path at 1920x1080 and 2560x1440, static and changing
//   soft_path_bench --peers    also GStreamer's ximagesrc ! videoconvert ! x264enc (ultrafast,
//                              zerolatency) and ! openh264enc on the same changing screen, in CPU
//                              milliseconds per frame beside ours (x264enc needs Debian's
//                              gstreamer1.0-plugins-ugly; a missing element is skipped, saying so)
#include <gst/gst.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../desktop_painter.hpp"
#include "stream/capture/fit.hpp"
#include "stream/capture/screen_source.hpp"
#include "stream/convert/bgra_to_i420.hpp"
#include "stream/encode/h264_encoder.hpp"
#include "support/xvfb.hpp"

using namespace tamsvelo;
using clock_type = std::chrono::steady_clock;

namespace {

double cpu_ms(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct OurFigures {
  double cpu_ms_per_frame = 0;
};

OurFigures run_ours(int width, int height, int frames, bool changing) {
  testing::Xvfb xvfb(width, height);
  xvfb.make_current();
  bench::DesktopPainter painter(xvfb.display(), width, height);

  OutputSize out = fit_software(width, height);
  auto screen = open_screen_source();
  if (!screen->open(CaptureRect{0, 0, width, height}, out.width, out.height)) {
    std::printf("capture set-up failed\n");
    return {};
  }
  auto encoder = std::move(H264Encoder::create().value());
  std::vector<std::uint8_t> i420(std::size_t(out.width) * out.height * 3 / 2), au;
  double t_capture = 0, t_convert = 0, t_encode = 0, cpu = 0;
  std::size_t bytes = 0;
  int differing = 0;
  std::uint64_t last_hash = 0;
  std::vector<double> encode_times;
  auto ms = [](clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int n = 0; n < frames; ++n) {
    // Drawn by the X server between frames, not timed with them.
    if (changing) painter.scroll_step(n);
    painter.sync();
    double c0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    auto t0 = clock_type::now();
    if (!screen->grab()) {
      std::printf("grab failed\n");
      return {};
    }
    screen->draw_pointer();
    auto t1 = clock_type::now();
    bgra_to_i420_packed(screen->pixels(), screen->stride(), out.width, out.height, i420.data());
    auto t2 = clock_type::now();
    if (!encoder->encode(i420.data(), out.width, out.height, software_bit_rate(out.width, out.height), false,
                         au)) {
      std::printf("encode failed\n");
      return {};
    }
    auto t3 = clock_type::now();
    cpu += cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0;
    std::uint64_t h = fnv1a(i420.data(), i420.size());
    if (n > 0 && h != last_hash) ++differing;
    last_hash = h;
    bytes += au.size();
    t_capture += ms(t1 - t0), t_convert += ms(t2 - t1), t_encode += ms(t3 - t2);
    encode_times.push_back(ms(t3 - t2));
  }
  // Wall time of the timed work only: the painter's round trips are left out.
  double work = t_capture + t_convert + t_encode;
  std::printf(
      "%dx%d -> %ux%u, %s, %d frames (%d of %d differ from the one before): %.1f frames/s "
      "(%.2f ms/frame: capture%s %.2f, convert %.2f, encode %.2f; CPU %.2f ms/frame), %.0f kbit/frame\n",
      width, height, out.width, out.height, changing ? "changing" : "static", frames, differing, frames - 1,
      frames * 1000.0 / work, work / frames, out.width != unsigned(width) ? "+scale" : "", t_capture / frames,
      t_convert / frames, t_encode / frames, cpu / frames, bytes * 8.0 / 1000 / frames);
  std::sort(encode_times.begin(), encode_times.end());
  std::printf("  encode per frame: median %.2f ms, 90th percentile %.2f ms, slowest %.2f ms\n",
              encode_times[encode_times.size() / 2], encode_times[encode_times.size() * 9 / 10],
              encode_times.back());
  return {cpu / frames};
}

// CPU milliseconds per frame of a GStreamer pipeline capturing the same changing screen, or a
// negative value when it could not run. The painter runs on a thread of its own whose CPU time is
// taken out of the process's.
double run_peer(const std::string& encoder, int width, int height, int frames) {
  std::string element = encoder.substr(0, encoder.find(' '));
  GstElementFactory* factory = gst_element_factory_find(element.c_str());
  if (factory == nullptr) {
    std::printf("  %s: not installed, skipped\n", element.c_str());
    return -1;
  }
  gst_object_unref(factory);

  testing::Xvfb xvfb(width, height);
  std::string description = "ximagesrc display-name=" + xvfb.display() +
                            " use-damage=false show-pointer=true num-buffers=" + std::to_string(frames) +
                            " ! video/x-raw,framerate=30/1 ! videoconvert ! video/x-raw,format=I420 ! " + encoder +
                            " ! fakesink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::printf("  %s: %s\n", element.c_str(), error ? error->message : "pipeline failed");
    if (error) g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return -1;
  }

  std::atomic<bool> painting = true;
  std::atomic<double> painter_cpu = 0;
  std::thread paint([&] {
    bench::DesktopPainter painter(xvfb.display(), width, height);
    double c0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    for (int n = 0; painting; ++n) {
      painter.scroll_step(n);
      painter.sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    painter_cpu = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0;
  });

  double p0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = msg != nullptr && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg != nullptr && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    std::printf("  %s: %s\n", element.c_str(), e ? e->message : "error");
    if (e) g_error_free(e);
  }
  if (msg) gst_message_unref(msg);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  double p1 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  painting = false;
  paint.join();
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  if (!ok) return -1;
  return (p1 - p0 - painter_cpu) / frames;
}

}  // namespace

int main(int argc, char** argv) {
  bool peers = argc > 1 && std::strcmp(argv[1], "--peers") == 0;
  std::printf("software path, unpaced (goal at 1920x1080: >= 60 frames/s)\n");
  OurFigures ours = run_ours(1920, 1080, 300, true);
  run_ours(1920, 1080, 300, false);
  run_ours(2560, 1440, 150, true);
  run_ours(2560, 1440, 150, false);
  if (!peers) return 0;

  gst_init(nullptr, nullptr);
  std::printf("peers at 1920x1080 on the changing screen, CPU ms per frame (ours %.2f):\n", ours.cpu_ms_per_frame);
  unsigned kbit = software_bit_rate(1920, 1080) / 1000;
  const std::string encoders[] = {
      "x264enc tune=zerolatency speed-preset=ultrafast bitrate=" + std::to_string(kbit),
      "openh264enc usage-type=screen bitrate=" + std::to_string(kbit * 1000),
  };
  for (const auto& e : encoders) {
    double cpu = run_peer(e, 1920, 1080, 150);
    if (cpu < 0) continue;
    std::printf("  ximagesrc ! videoconvert ! %s: %.2f ms/frame, ours / this = %.2f\n", e.c_str(), cpu,
                ours.cpu_ms_per_frame / cpu);
  }
  return 0;
}
