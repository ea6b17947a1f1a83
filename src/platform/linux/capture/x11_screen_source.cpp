// Software-path screen capture on X11: the root window read through MIT-SHM (plain GetImage when
// the server lacks it), box-filter scaling, and the pointer image from XFixes blended on top.
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/linux/session_type.hpp"
#include "platform/linux/x11_display.hpp"
#include "stream/capture/screen_source.hpp"

namespace tamsvelo {
namespace {

template <class T>
x11::Reply<T> reply(T* r) {
  return x11::Reply<T>(r);
}

class X11ScreenSource final : public ScreenSource {
 public:
  X11ScreenSource() : display_(x11::connect_display()), conn_(display_.conn.get()), screen_(display_.screen) {}

  ~X11ScreenSource() override {
    if (segment_attached_) xcb_shm_detach(conn_, segment_);
    if (shm_) shmdt(shm_);
  }

  std::pair<std::int32_t, std::int32_t> screen_size() override {
    if (!screen_) return {0, 0};
    // The root window's current size (it follows RandR changes; the setup block does not).
    auto geo = reply(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, screen_->root), nullptr));
    if (!geo) return {0, 0};
    return {geo->width, geo->height};
  }

  Status open(const CaptureRect& rect, std::int32_t out_width, std::int32_t out_height) override {
    // XWayland's root window would stream a black desktop with only the X11 windows on it.
    if (x11::in_wayland_session()) return fail(std::string(x11::wayland_capture_text));
    if (!screen_) return fail("X 디스플레이에 연결할 수 없음");
    if (!pixmap_is_32_bits(screen_->root_depth))
      return fail("지원하지 않는 화면 형식 (깊이 " + std::to_string(screen_->root_depth) + ")");
    rect_ = rect;
    out_width_ = out_width;
    out_height_ = out_height;
    scaled_ = out_width != rect.width || out_height != rect.height;
    capture_bytes_ = std::size_t(rect.width) * rect.height * 4;
    attach_shared_memory();
    if (scaled_ || !shm_) picture_.assign(std::size_t(out_width) * out_height * 4, 0);
    if (!shm_ && scaled_) fallback_.resize(capture_bytes_);
    auto xfixes =
        reply(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
    pointer_available_ = xfixes != nullptr;
    return {};
  }

  bool grab() override {
    std::uint8_t* target = scaled_ ? (shm_ ? shm_ : fallback_.data()) : (shm_ ? shm_ : picture_.data());
    if (!read_rect(target)) return false;
    if (scaled_) {
      int rc = libyuv::ARGBScale(target, rect_.width * 4, rect_.width, rect_.height, picture_.data(),
                                 out_width_ * 4, out_width_, out_height_, libyuv::kFilterBox);
      if (rc != 0) return false;
    }
    return true;
  }

  void draw_pointer() override {
    if (!pointer_available_) return;
    auto cursor =
        reply(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
    if (!cursor) return;
    auto [left, top] = map_pointer(cursor->x, cursor->y, rect_, out_width_, out_height_);
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    std::uint8_t* picture = const_cast<std::uint8_t*>(pixels());
    for (int row = 0; row < cursor->height; ++row) {
      const int py = top + row;
      if (py < 0 || py >= out_height_) continue;
      for (int col = 0; col < cursor->width; ++col) {
        const int px = left + col;
        if (px < 0 || px >= out_width_) continue;
        // Premultiplied ARGB, blended over the picture.
        const std::uint32_t argb = image[std::size_t(row) * cursor->width + col];
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* dst = picture + (std::size_t(py) * out_width_ + px) * 4;
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t src = (argb >> (8 * c)) & 0xFF;
          dst[c] = static_cast<std::uint8_t>(
              std::min<std::uint32_t>(255, src + (dst[c] * (255 - alpha) + 127) / 255));
        }
      }
    }
  }

  const std::uint8_t* pixels() const override { return scaled_ || !shm_ ? picture_.data() : shm_; }
  std::size_t stride() const override { return std::size_t(out_width_) * 4; }

 private:
  bool pixmap_is_32_bits(std::uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == depth) return f.data->bits_per_pixel == 32;
    return false;
  }

  // A request of an extension the server lacks would close the connection.
  bool extension_present(xcb_extension_t* extension) const {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, extension);
    return data != nullptr && data->present;
  }

  void attach_shared_memory() {
    if (!extension_present(&xcb_shm_id)) return;
    auto version = reply(xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr));
    if (!version) return;
    int id = shmget(IPC_PRIVATE, capture_bytes_, IPC_CREAT | 0600);
    if (id < 0) return;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    segment_ = xcb_generate_id(conn_);
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, segment_, id, 0));
    // Marked for removal now: it disappears once both sides have detached, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      shmdt(address);
      return;
    }
    shm_ = static_cast<std::uint8_t*>(address);
    segment_attached_ = true;
  }

  bool read_rect(std::uint8_t* target) {
    const auto x = static_cast<std::int16_t>(rect_.x);
    const auto y = static_cast<std::int16_t>(rect_.y);
    const auto w = static_cast<std::uint16_t>(rect_.width);
    const auto h = static_cast<std::uint16_t>(rect_.height);
    if (shm_) {
      auto r = reply(xcb_shm_get_image_reply(
          conn_,
          xcb_shm_get_image(conn_, screen_->root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
          nullptr));
      return r != nullptr;
    }
    auto r = reply(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, x, y, w, h, ~0u), nullptr));
    if (!r || std::size_t(xcb_get_image_data_length(r.get())) < capture_bytes_) return false;
    std::memcpy(target, xcb_get_image_data(r.get()), capture_bytes_);
    return true;
  }

  x11::Display display_;  // disconnects after everything below is released
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  CaptureRect rect_;
  std::int32_t out_width_ = 0;
  std::int32_t out_height_ = 0;
  bool scaled_ = false;
  std::size_t capture_bytes_ = 0;
  std::uint8_t* shm_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
  bool segment_attached_ = false;
  std::vector<std::uint8_t> picture_;
  std::vector<std::uint8_t> fallback_;
  bool pointer_available_ = false;
};

}  // namespace

std::unique_ptr<ScreenSource> open_screen_source() { return std::make_unique<X11ScreenSource>(); }

}  // namespace tamsvelo
