// An X client that shows a frame counter on the screen named by DISPLAY, as a row of black and
// white 32-pixel blocks at the top-left corner (bit 0 first). After each value it waits until the
// X server has drawn it and prints {"drawn": n, "t": unix ms}. Ends when its standard input closes.
//   counter_painter [--fps 30] [--bits 24]      a new value every 1/fps seconds
//   counter_painter --gap-ms 40:160 [--bits 24] a new value after a random gap (uniform, in ms), as
//                                               typing changes a screen: at moments that keep no
//                                               step with any capture clock
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  int fps = 30, bits = 24, gap_min = 0, gap_max = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--fps") fps = std::atoi(argv[i + 1]);
    else if (a == "--bits") bits = std::atoi(argv[i + 1]);
    else if (a == "--gap-ms") std::sscanf(argv[i + 1], "%d:%d", &gap_min, &gap_max);
  }
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> gap_us(gap_min * 1000, std::max(gap_min, gap_max) * 1000);
  constexpr int block = 32;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "counter_painter: cannot connect to the X server\n");
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
  std::uint32_t w = s->white_pixel, b = s->black_pixel;
  xcb_create_gc(c, white, s->root, XCB_GC_FOREGROUND, &w);
  xcb_create_gc(c, black, s->root, XCB_GC_FOREGROUND, &b);

  using clock = std::chrono::steady_clock;
  auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = clock::now();
  std::vector<xcb_rectangle_t> ones, zeros;
  for (std::uint32_t n = 1;; ++n) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    ones.clear(), zeros.clear();
    for (int bit = 0; bit < bits; ++bit) {
      xcb_rectangle_t r{std::int16_t(bit * block), 0, block, block};
      ((n >> bit) & 1 ? ones : zeros).push_back(r);
    }
    xcb_poly_fill_rectangle(c, s->root, white, std::uint32_t(ones.size()), ones.data());
    xcb_poly_fill_rectangle(c, s->root, black, std::uint32_t(zeros.size()), zeros.data());
    // The reply comes after the server has carried out the drawing.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto t = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("{\"drawn\":%u,\"t\":%.3f}\n", n, t);
    std::fflush(stdout);
    if (gap_max > 0) {
      next = clock::now() + std::chrono::microseconds(gap_us(rng));
    } else {
      next += period;
    }
    std::this_thread::sleep_until(next);
  }
  xcb_disconnect(c);
  return 0;
}
