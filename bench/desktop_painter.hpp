#pragma once
// The X client a benchmark draws on its private screen with: the desktop picture at the start,
// then a scrolling region cut from that picture, flat fills, or whatever else the benchmark draws
// with its connection, screen and graphics context.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_picture.hpp"

namespace tamsvelo::bench {

class DesktopPainter {
 public:
  // The scrolling region, as large as a window of text, and how many rows it scrolls before it
  // starts again.
  static constexpr int region_width = 480;
  static constexpr int region_height = 270;
  static constexpr int scroll_rows = 200;

  DesktopPainter(const std::string& display, int width, int height)
      : width_(width), height_(height), picture_(desktop_picture(width, height)) {
    c_ = xcb_connect(display.c_str(), nullptr);
    s_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, s_->root, 0, nullptr);
    put(0, 0, 0, 0, width, height);
    sync();
  }
  ~DesktopPainter() { xcb_disconnect(c_); }
  DesktopPainter(const DesktopPainter&) = delete;
  DesktopPainter& operator=(const DesktopPainter&) = delete;

  // Step n of the scrolling region: the picture's rows from a moving source row, shown at a fixed
  // place, so its content moves up by one row per step.
  void scroll_step(int n) {
    const int x = width_ / 3, y = height_ / 3;
    put(x, y + n % scroll_rows, x, y, region_width, region_height);
  }
  void fill(int x, int y, int w, int h, std::uint32_t colour) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
    xcb_poly_fill_rectangle(c_, s_->root, gc_, 1, &r);
  }
  // Waits until the server has carried out everything sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  int width() const { return width_; }
  int height() const { return height_; }
  xcb_connection_t* connection() const { return c_; }
  xcb_screen_t* screen() const { return s_; }
  xcb_gcontext_t gc() const { return gc_; }

 private:
  // Copies a w x h part of the picture at (src_x, src_y) to (dst_x, dst_y) on the screen, in
  // requests of a few rows (a whole large screen would exceed the request size).
  void put(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
    constexpr int rows_per_request = 32;
    for (int y = 0; y < h; y += rows_per_request) {
      const int rows = std::min(rows_per_request, h - y);
      chunk_.resize(std::size_t(w) * rows * 4);
      for (int r = 0; r < rows; ++r)
        std::copy_n(&picture_[(std::size_t(src_y + y + r) * width_ + src_x) * 4], std::size_t(w) * 4,
                    &chunk_[std::size_t(r) * w * 4]);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, s_->root, gc_, w, rows, dst_x, dst_y + y, 0, s_->root_depth,
                    static_cast<std::uint32_t>(chunk_.size()), chunk_.data());
    }
  }

  int width_, height_;
  std::vector<std::uint8_t> picture_, chunk_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* s_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace tamsvelo::bench
