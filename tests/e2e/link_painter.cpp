// Paints the narrow-link benchmark's moving picture on the X screen named by DISPLAY, 30 times a
// second, until its standard input closes. The Chromium sender of the benchmark draws the same
// picture on a canvas (content.mjs), so both senders encode the same content.
//   link_painter desktop|grain [--width 1920 --height 1080]
// desktop: a still desktop of text lines with a window moving across it and a scrolling ticker.
// grain:   a panning field of per-pixel noise (every pixel changes every frame).
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The same generator as bench/narrow_link/content.mjs.
std::uint32_t mix(std::uint32_t a) {
  a ^= a >> 16;
  a *= 0x7feb352dU;
  a ^= a >> 15;
  a *= 0x846ca68bU;
  a ^= a >> 16;
  return a;
}

struct Painter {
  xcb_connection_t* c;
  xcb_screen_t* s;
  xcb_gcontext_t gc;
  xcb_drawable_t target;
  void fill(std::uint32_t rgb, const std::vector<xcb_rectangle_t>& rects) {
    if (rects.empty()) return;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(c, target, gc, static_cast<std::uint32_t>(rects.size()), rects.data());
  }
};

xcb_rectangle_t rect(int x, int y, int w, int h) {
  return xcb_rectangle_t{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                         static_cast<std::uint16_t>(h)};
}

// Glyph-like marks of a text line starting at (x, y), `count` wide, seeded by `seed`.
void text_line(std::vector<xcb_rectangle_t>& out, int x, int y, int count, std::uint32_t seed) {
  for (int i = 0; i < count; ++i)
    if (mix(seed * 131 + static_cast<std::uint32_t>(i)) % 5 != 0) out.push_back(rect(x + i * 11, y, 8, 12));
}

void paint_desktop(Painter& p, int width, int height, std::uint32_t frame) {
  static const std::uint32_t bands[] = {0x2b4c7e, 0x345a8c, 0x3d6899, 0x4676a6};
  std::vector<xcb_rectangle_t> r;
  for (int b = 0; b < 4; ++b) p.fill(bands[b], {rect(b * width / 4, 0, width / 4 + 1, height)});
  r.clear();
  for (int line = 0; line < (height - 120) / 28; ++line) text_line(r, 40, 40 + line * 28, (width - 80) / 11, line);
  p.fill(0xe8e8e8, r);
  // The moving window.
  const int ww = 640, wh = 420;
  const int wx = static_cast<int>((frame * 12) % static_cast<std::uint32_t>(width - ww));
  const int wy = 200 + static_cast<int>((frame * 4) % 300);
  p.fill(0xfafafa, {rect(wx, wy, ww, wh)});
  p.fill(0x1f6feb, {rect(wx, wy, ww, 28)});
  r.clear();
  for (int line = 0; line < 13; ++line) text_line(r, wx + 16, wy + 44 + line * 28, (ww - 32) / 11, 1000 + line);
  p.fill(0x202020, r);
  // The ticker scrolls 6 pixels a frame.
  p.fill(0x101010, {rect(0, height - 40, width, 40)});
  r.clear();
  const int shift = static_cast<int>((frame * 6) % 11);
  const std::uint32_t first = frame * 6 / 11;
  for (int i = 0; i < width / 11 + 1; ++i)
    if (mix(first + static_cast<std::uint32_t>(i)) % 4 != 0) r.push_back(rect(i * 11 - shift, height - 30, 8, 12));
  p.fill(0x33ff66, r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "desktop";
  int width = 1920, height = 1080;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--width") width = std::atoi(argv[i + 1]);
    else if (a == "--height") height = std::atoi(argv[i + 1]);
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "link_painter: cannot connect to the X server\n");
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Painter p{c, s, xcb_generate_id(c), xcb_generate_id(c)};
  std::uint32_t black = 0;
  xcb_create_gc(c, p.gc, s->root, XCB_GC_FOREGROUND, &black);
  // A desktop picture is drawn off screen and put on the screen in one request, as the canvas of the
  // Chromium sender is: drawn on the screen itself, a capture between its requests saw a desktop
  // without its text now and then, a change as large as a key frame that only this sender paid for.
  xcb_create_pixmap(c, s->root_depth, p.target, s->root, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));

  // The grain field, larger than the screen so that it can pan, uploaded once.
  const int gw = width + 128, gh = height + 200;
  xcb_pixmap_t field = 0;
  if (mode == "grain") {
    field = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, field, s->root, static_cast<std::uint16_t>(gw), static_cast<std::uint16_t>(gh));
    const int strip = 16;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(gw) * strip);
    for (int y0 = 0; y0 < gh; y0 += strip) {
      const int rows = std::min(strip, gh - y0);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < gw; ++x)
          pixels[static_cast<std::size_t>(y) * gw + x] =
              mix(static_cast<std::uint32_t>((y0 + y) * gw + x)) & 0xffffff;
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, field, p.gc, static_cast<std::uint16_t>(gw),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0, s->root_depth,
                    static_cast<std::uint32_t>(rows * gw * 4), reinterpret_cast<const std::uint8_t*>(pixels.data()));
    }
  }

  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(33'333'333);
  auto next = clock::now();
  for (std::uint32_t frame = 0;; ++frame) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    if (mode == "grain") {
      const auto dx = static_cast<std::int16_t>((frame * 4) % 128);
      const auto dy = static_cast<std::int16_t>((frame * 2) % 200);
      xcb_copy_area(c, field, s->root, p.gc, dx, dy, 0, 0, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
    } else {
      paint_desktop(p, width, height, frame);
      xcb_copy_area(c, p.target, s->root, p.gc, 0, 0, 0, 0, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    next += period;
    if (clock::now() > next + period) next = clock::now();  // late frames are not made up
    std::this_thread::sleep_until(next);
  }
  xcb_disconnect(c);
  return 0;
}
