// The whole software path, unpaced: X11 capture (MIT-SHM), box scaling when needed, pointer,
// BGRA -> I420 and OpenH264, on a private Xvfb showing a desktop-like picture in which one window
// region changes every frame (as scrolling text would; TAMSVELO_BENCH_STATIC set: nothing changes).
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../desktop_picture.hpp"
#include "stream/capture/fit.hpp"
#include "stream/capture/screen_source.hpp"
#include "stream/convert/bgra_to_i420.hpp"
#include "stream/encode/h264_encoder.hpp"
#include "support/xvfb.hpp"

using namespace tamsvelo;
using clock_type = std::chrono::steady_clock;

namespace {

void put_picture(xcb_connection_t* c, xcb_screen_t* s, xcb_gcontext_t gc, const std::vector<std::uint8_t>& px,
                 int width, int x0, int y0, int w, int h) {
  constexpr int rows_per_request = 32;
  std::vector<std::uint8_t> chunk;
  for (int y = 0; y < h; y += rows_per_request) {
    int rows = std::min(rows_per_request, h - y);
    chunk.resize(std::size_t(w) * rows * 4);
    for (int r = 0; r < rows; ++r)
      std::copy_n(&px[(std::size_t(y0 + y + r) * width + x0) * 4], std::size_t(w) * 4,
                  &chunk[std::size_t(r) * w * 4]);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, w, rows, x0, y0 + y, 0, s->root_depth,
                  static_cast<std::uint32_t>(chunk.size()), chunk.data());
  }
}

void run(int width, int height, int frames) {
  testing::Xvfb xvfb(width, height);
  xvfb.make_current();
  xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  auto picture = bench::desktop_picture(width, height);
  put_picture(c, s, gc, picture, width, 0, 0, width, height);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  OutputSize out = fit_software(width, height);
  auto screen = open_screen_source();
  if (!screen->open(CaptureRect{0, 0, width, height}, out.width, out.height)) {
    std::printf("capture set-up failed\n");
    return;
  }
  auto encoder = std::move(H264Encoder::create().value());
  std::vector<std::uint8_t> i420(std::size_t(out.width) * out.height * 3 / 2), au;
  double t_capture = 0, t_convert = 0, t_encode = 0;
  std::size_t bytes = 0;
  std::vector<double> encode_times;
  auto ms = [](clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto start = clock_type::now();
  for (int n = 0; n < frames; ++n) {
    // A 480 x 270 region scrolls by a row each frame (drawn by the X server, not timed apart).
    if (std::getenv("TAMSVELO_BENCH_STATIC") == nullptr)
      put_picture(c, s, gc, picture, width, width / 3, height / 3 + (n % 8), 480, 270);
    xcb_flush(c);
    auto t0 = clock_type::now();
    if (!screen->grab()) {
      std::printf("grab failed\n");
      return;
    }
    screen->draw_pointer();
    auto t1 = clock_type::now();
    bgra_to_i420_packed(screen->pixels(), screen->stride(), out.width, out.height, i420.data());
    auto t2 = clock_type::now();
    if (!encoder->encode(i420.data(), out.width, out.height, software_bit_rate(out.width, out.height), false,
                         au)) {
      std::printf("encode failed\n");
      return;
    }
    auto t3 = clock_type::now();
    bytes += au.size();
    t_capture += ms(t1 - t0), t_convert += ms(t2 - t1), t_encode += ms(t3 - t2);
    encode_times.push_back(ms(t3 - t2));
  }
  double total = ms(clock_type::now() - start);
  std::printf(
      "%dx%d -> %ux%u, %d frames: %.1f frames/s (%.2f ms/frame: capture%s %.2f, convert %.2f, encode %.2f), "
      "%.0f kbit/frame\n",
      width, height, out.width, out.height, frames, frames * 1000.0 / total, total / frames,
      out.width != unsigned(width) ? "+scale" : "", t_capture / frames, t_convert / frames, t_encode / frames,
      bytes * 8.0 / 1000 / frames);
  std::sort(encode_times.begin(), encode_times.end());
  std::printf("  encode per frame: median %.2f ms, 90th percentile %.2f ms, slowest %.2f ms\n",
              encode_times[encode_times.size() / 2], encode_times[encode_times.size() * 9 / 10],
              encode_times.back());
  xcb_disconnect(c);
}

}  // namespace

int main() {
  std::printf("software path, unpaced (goal at 1920x1080: >= 60 frames/s)\n");
  run(1920, 1080, 300);
  run(2560, 1440, 150);
  return 0;
}
