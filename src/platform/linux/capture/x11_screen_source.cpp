// Software-path screen capture on X11: the root window read through MIT-SHM (plain GetImage when
// the server lacks it), box-filter scaling fused with the conversion to I420, and the pointer image
// from XFixes blended on top. The server's damage reports say when the captured rectangle changed,
// cursor-change events when the pointer image did, and raw motion events when the pointer moved,
// so an unchanged screen costs neither a capture nor a round trip. A scaled picture is read,
// scaled and converted again only where the damage region (and the pointer) says it changed: a
// text cursor or a scrolling window on a 4K monitor no longer copies and scales 33 MB a picture.
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/linux/session_type.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace {

template <class T>
x11::Reply<T> reply(T* r) {
  return x11::Reply<T>(r);
}

// Output rows scaled and converted together: small enough to stay in the processor's cache
// between the two steps, even (4:2:0 takes rows in pairs).
constexpr std::int32_t band_rows = 16;

// The whole rectangle is read again this often even when the damage region names only parts of
// it, so whatever the server's reports may have missed lasts no longer than the stream's refresh.
constexpr std::chrono::seconds whole_grab_period{1};

// Rows [first, end) of the capture rectangle or of the picture.
struct RowSpan {
  std::int32_t first = 0, end = 0;
};

// Sorted, with spans that overlap or lie within `gap` rows of each other joined: each span of
// the capture costs a request, and a few rows more cost less than that.
std::vector<RowSpan> joined(std::vector<RowSpan> spans, std::int32_t gap) {
  std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.first < b.first; });
  std::vector<RowSpan> out;
  for (const RowSpan& span : spans) {
    if (!out.empty() && span.first <= out.back().end + gap)
      out.back().end = std::max(out.back().end, span.end);
    else
      out.push_back(span);
  }
  return out;
}

bool overlaps(std::int32_t a_x, std::int32_t a_y, std::int32_t a_w, std::int32_t a_h, const CaptureRect& b) {
  return a_x < b.x + b.width && b.x < a_x + a_w && a_y < b.y + b.height && b.y < a_y + a_h;
}

class X11ScreenSource final : public ScreenSource {
 public:
  X11ScreenSource() : display_(x11::connect_display()), conn_(display_.conn.get()), screen_(display_.screen) {}

  ~X11ScreenSource() override {
    if (damaged_region_) xcb_xfixes_destroy_region(conn_, damaged_region_);
    if (damage_) xcb_damage_destroy(conn_, damage_);
    if (segment_attached_) xcb_shm_detach(conn_, segment_);
    if (conn_) xcb_flush(conn_);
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
    capture_bytes_ = std::size_t(rect.width) * rect.height * 4;
    attach_shared_memory();
    if (!shm_) capture_.assign(capture_bytes_, 0);
    if (Status s = resize(out_width, out_height); !s) return s;
    auto xfixes =
        reply(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
    pointer_available_ = xfixes != nullptr;
    regions_available_ = xfixes && xfixes->major_version >= 2;
    watch_changes();
    return {};
  }

  // The capture stays at the rectangle's size; only the scaling after it changes.
  Status resize(std::int32_t out_width, std::int32_t out_height) override {
    out_width_ = out_width;
    out_height_ = out_height;
    scaled_ = out_width != rect_.width || out_height != rect_.height;
    if (scaled_)
      band_.assign(std::size_t(out_width) * band_rows * 4, 0);
    else
      std::vector<std::uint8_t>().swap(band_);
    std::vector<std::uint8_t>().swap(picture_);
    scaled_picture_ready_ = false;
    // Read whole next time: an unscaled capture holds the pointer drawn into it, and the rows the
    // last grab changed were rows of the old size.
    whole_grab_due_ = true;
    return {};
  }

  Change wait_for_change(std::chrono::steady_clock::time_point deadline) override {
    if (!damage_) return ScreenSource::wait_for_change(deadline);
    // Without motion events the pointer is looked at once per wait.
    if (!raw_motion_) pointer_moved_ = true;
    while (true) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        handle_event(e);
        std::free(e);
      }
      if (pointer_moved_) {
        pointer_moved_ = false;
        // Only a pointer over the captured rectangle (before or after the move) changes the picture.
        const PointerBox before = pointer_box();
        read_pointer_position();
        if (before.over(rect_) || pointer_box().over(rect_)) changed_ = true;
      }
      if (changed_) return Change::some;
      if (xcb_connection_has_error(conn_)) return ScreenSource::wait_for_change(deadline);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Change::none;
      xcb_flush(conn_);
      pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        return ScreenSource::wait_for_change(deadline);
    }
  }

  bool grab() override {
    scaled_picture_ready_ = false;
    const auto now = std::chrono::steady_clock::now();
    // Only a scaled picture is read in parts: an unscaled one has the pointer drawn into the
    // capture itself, which a partial read would leave behind.
    bool whole =
        !scaled_ || !damaged_region_ || whole_grab_due_ || now - last_whole_grab_ >= whole_grab_period;
    std::vector<RowSpan> parts;
    if (damage_) {
      // Emptied before the picture is read: whatever is drawn from here on is reported again.
      // What was emptied is the region read this time.
      xcb_damage_subtract(conn_, damage_, XCB_NONE, whole ? XCB_NONE : damaged_region_);
      changed_ = false;
      if (!whole) {
        auto region = reply(
            xcb_xfixes_fetch_region_reply(conn_, xcb_xfixes_fetch_region(conn_, damaged_region_), nullptr));
        if (region)
          parts = capture_rows(region.get());
        else
          whole = true;
      }
    }
    bool read = true;
    if (whole) {
      read = read_rows(0, rect_.height);
    } else {
      for (const RowSpan& span : parts) read = read && read_rows(span.first, span.end - span.first);
    }
    // A failed read may have left any part of the capture behind the screen.
    whole_grab_due_ = !read;
    if (!read) return false;
    if (whole) last_whole_grab_ = now;
    all_rows_changed_ = whole;
    changed_rows_.clear();
    for (const RowSpan& span : parts) changed_rows_.push_back(picture_rows(span));
    if (scaled_) {
      // The pointer is blended after scaling: the rows it covered and covers now change too.
      previous_pointer_rows_ = pointer_rows_;
      refresh_pointer();
      pointer_rows_ = current_pointer_rows();
    }
    return true;
  }

  void mark_changed_rows(std::span<std::uint8_t> rows) const override {
    if (all_rows_changed_ || !scaled_) {
      std::fill(rows.begin(), rows.end(), std::uint8_t{1});
      return;
    }
    const auto size = static_cast<std::int32_t>(rows.size());
    auto mark = [&](const RowSpan& span) {
      for (std::int32_t row = std::max(span.first, 0); row < std::min(span.end, size); ++row) rows[row] = 1;
    };
    for (const RowSpan& span : changed_rows_) mark(span);
    mark(previous_pointer_rows_);
    mark(pointer_rows_);
  }

  // The stream's pictures take the pointer in picture_bands; this draws it on pixels().
  void draw_pointer() override {
    refresh_pointer();
    std::uint8_t* picture = scaled_ ? const_cast<std::uint8_t*>(pixels()) : capture_target();
    blend_pointer(picture, std::size_t(out_width_) * 4, 0, out_height_);
  }

  // The pointer was looked at by grab().
  bool picture_bands(const Band& band, std::span<const std::uint8_t> wanted) override {
    if (!scaled_) return false;
    const std::size_t band_stride = std::size_t(out_width_) * 4;
    for (std::int32_t first = 0; first < out_height_; first += band_rows) {
      const std::int32_t rows = std::min(band_rows, out_height_ - first);
      if (!wanted.empty()) {
        const auto begin = wanted.begin() + std::min<std::ptrdiff_t>(first, std::ssize(wanted));
        const auto end = wanted.begin() + std::min<std::ptrdiff_t>(first + rows, std::ssize(wanted));
        if (std::all_of(begin, end, [](std::uint8_t w) { return w == 0; })) continue;
      }
      scale_rows(band_.data(), first, rows);
      blend_pointer(band_.data(), band_stride, first, rows);
      band(band_.data(), band_stride, first, rows);
    }
    return true;
  }

  const std::uint8_t* pixels() const override {
    if (!scaled_) return shm_ ? shm_ : capture_.data();
    // The whole scaled picture is only made when asked for; the stream takes it band by band.
    if (!scaled_picture_ready_) {
      picture_.resize(std::size_t(out_width_) * out_height_ * 4);
      const_cast<X11ScreenSource*>(this)->scale_rows(picture_.data(), 0, out_height_);
      scaled_picture_ready_ = true;
    }
    return picture_.data();
  }
  std::size_t stride() const override { return std::size_t(out_width_) * 4; }

 private:
  struct PointerBox {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool over(const CaptureRect& r) const { return width > 0 && overlaps(x, y, width, height, r); }
  };

  std::uint8_t* capture_target() { return shm_ ? shm_ : capture_.data(); }

  // The rows of the capture rectangle the damage region touches.
  std::vector<RowSpan> capture_rows(xcb_xfixes_fetch_region_reply_t* region) const {
    std::vector<RowSpan> spans;
    const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(region);
    const int count = xcb_xfixes_fetch_region_rectangles_length(region);
    for (int i = 0; i < count; ++i) {
      if (!overlaps(r[i].x, r[i].y, r[i].width, r[i].height, rect_)) continue;
      spans.push_back({std::max<std::int32_t>(r[i].y, rect_.y) - rect_.y,
                       std::min<std::int32_t>(r[i].y + r[i].height, rect_.y + rect_.height) - rect_.y});
    }
    return joined(std::move(spans), band_rows);
  }

  // The picture's rows that capture rows `span` take part in, with a row more on each side for
  // the filter's reach.
  RowSpan picture_rows(const RowSpan& span) const {
    const std::int64_t in = rect_.height, out = out_height_;
    const auto first = static_cast<std::int32_t>(span.first * out / in) - 1;
    const auto end = static_cast<std::int32_t>((span.end * out + in - 1) / in) + 1;
    return {std::max(first, 0), std::min(end, out_height_)};
  }

  // The picture's rows the pointer image covers where it is now drawn.
  RowSpan current_pointer_rows() const {
    if (cursor_image_.empty()) return {};
    const std::int32_t top = map_pointer(pointer_x_, pointer_y_, rect_, out_width_, out_height_).second;
    return {top, top + cursor_height_};
  }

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

  // Damage on the root window, cursor-change events and raw pointer motion. Without the damage
  // extension the source cannot tell changes and says so.
  void watch_changes() {
    if (!pointer_available_ || !extension_present(&xcb_damage_id)) return;
    auto version = reply(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    if (!version) return;
    damage_event_ = xcb_get_extension_data(conn_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    damage_ = xcb_generate_id(conn_);
    // One report each time the damaged area's bounding box grows: few events, even while
    // everything moves.
    if (auto error = reply(xcb_request_check(
            conn_, xcb_damage_create_checked(conn_, damage_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX)))) {
      damage_ = 0;
      return;
    }
    if (regions_available_) {
      damaged_region_ = xcb_generate_id(conn_);
      xcb_xfixes_create_region(conn_, damaged_region_, 0, nullptr);
    }
    cursor_event_ = xcb_get_extension_data(conn_, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    xcb_xfixes_select_cursor_input(conn_, screen_->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    if (extension_present(&xcb_input_id)) {
      auto xi = reply(xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr));
      if (xi && (xi->major_version > 2 || (xi->major_version == 2 && xi->minor_version >= 1))) {
        xi_opcode_ = xcb_get_extension_data(conn_, &xcb_input_id)->major_opcode;
        struct {
          xcb_input_event_mask_t head;
          std::uint32_t bits;
        } motion{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        xcb_input_xi_select_events(conn_, screen_->root, 1, &motion.head);
        raw_motion_ = true;
      }
    }
    read_pointer_position();
  }

  void handle_event(xcb_generic_event_t* e) {
    const std::uint8_t type = e->response_type & 0x7F;
    if (type == damage_event_) {
      const auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e);
      if (overlaps(d->area.x, d->area.y, d->area.width, d->area.height, rect_)) changed_ = true;
    } else if (type == cursor_event_) {
      cursor_stale_ = true;
      if (pointer_box().over(rect_)) changed_ = true;
      pointer_moved_ = true;  // the new image may be of another size or hot spot
    } else if (type == XCB_GE_GENERIC && raw_motion_) {
      const auto* g = reinterpret_cast<xcb_ge_generic_event_t*>(e);
      if (g->extension == xi_opcode_ && g->event_type == XCB_INPUT_RAW_MOTION) pointer_moved_ = true;
    }
  }

  // The pointer's image and position, fetched only when they may have changed: at the first
  // picture, after a cursor-change event, or after motion (then only the position).
  void refresh_pointer() {
    if (!pointer_available_) return;
    if (!damage_ || cursor_stale_ || cursor_image_.empty()) {
      cursor_stale_ = false;
      auto cursor =
          reply(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
      if (!cursor) {
        cursor_image_.clear();
        cursor_width_ = cursor_height_ = 0;
        return;
      }
      cursor_width_ = cursor->width;
      cursor_height_ = cursor->height;
      const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
      cursor_image_.assign(image, image + std::size_t(cursor_width_) * cursor_height_);
      pointer_x_ = cursor->x;
      pointer_y_ = cursor->y;
      pointer_moved_ = false;
      return;
    }
    if (pointer_moved_ || !raw_motion_) {
      pointer_moved_ = false;
      read_pointer_position();
    }
  }

  void read_pointer_position() {
    auto p = reply(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr));
    if (!p || !p->same_screen) return;
    pointer_x_ = p->root_x;
    pointer_y_ = p->root_y;
  }

  // Where the pointer image covers the desktop (its top-left corner at the pointer position, as
  // it is drawn), enlarged by the image's size on each side: a scaled picture moves it.
  PointerBox pointer_box() const {
    // Before its image is known, a pointer is taken to be of the largest usual size.
    const std::int32_t w = cursor_image_.empty() ? 64 : cursor_width_;
    const std::int32_t h = cursor_image_.empty() ? 64 : cursor_height_;
    return {pointer_x_ - w, pointer_y_ - h, w * 3, h * 3};
  }

  // Blends the pointer over rows [first, first + rows) of the output picture, held in `rows_data`
  // (row `first` at its start).
  void blend_pointer(std::uint8_t* rows_data, std::size_t stride, std::int32_t first, std::int32_t rows) {
    if (cursor_image_.empty()) return;
    auto [left, top] = map_pointer(pointer_x_, pointer_y_, rect_, out_width_, out_height_);
    for (int row = 0; row < cursor_height_; ++row) {
      const int py = top + row;
      if (py < first || py >= first + rows || py >= out_height_) continue;
      for (int col = 0; col < cursor_width_; ++col) {
        const int px = left + col;
        if (px < 0 || px >= out_width_) continue;
        // Premultiplied ARGB, blended over the picture.
        const std::uint32_t argb = cursor_image_[std::size_t(row) * cursor_width_ + col];
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* dst = rows_data + std::size_t(py - first) * stride + std::size_t(px) * 4;
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t src = (argb >> (8 * c)) & 0xFF;
          dst[c] = static_cast<std::uint8_t>(
              std::min<std::uint32_t>(255, src + (dst[c] * (255 - alpha) + 127) / 255));
        }
      }
    }
  }

  // Output rows [first, first + rows) of the box-scaled capture into `target` (row `first` at its
  // start). libyuv places a clipped part where it would sit in the whole picture, so it is given
  // the address the whole picture would start at; only the clipped rows are written.
  void scale_rows(std::uint8_t* target, std::int32_t first, std::int32_t rows) {
    const std::ptrdiff_t stride = std::ptrdiff_t(out_width_) * 4;
    std::uint8_t* whole = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(target) -
                                                          static_cast<std::uintptr_t>(first * stride));
    libyuv::ARGBScaleClip(capture_target(), rect_.width * 4, rect_.width, rect_.height, whole,
                          static_cast<int>(stride), out_width_, out_height_, 0, first, out_width_, rows,
                          libyuv::kFilterBox);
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

  // Reads `rows` rows of the capture rectangle from its row `first` into the same rows of the capture.
  bool read_rows(std::int32_t first, std::int32_t rows) {
    if (rows <= 0) return true;
    const auto x = static_cast<std::int16_t>(rect_.x);
    const auto y = static_cast<std::int16_t>(rect_.y + first);
    const auto w = static_cast<std::uint16_t>(rect_.width);
    const auto h = static_cast<std::uint16_t>(rows);
    const std::size_t offset = std::size_t(first) * rect_.width * 4;
    const std::size_t bytes = std::size_t(rows) * rect_.width * 4;
    if (shm_) {
      auto r = reply(xcb_shm_get_image_reply(
          conn_,
          xcb_shm_get_image(conn_, screen_->root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                            static_cast<std::uint32_t>(offset)),
          nullptr));
      return r != nullptr;
    }
    auto r = reply(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, x, y, w, h, ~0u), nullptr));
    if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes) return false;
    std::memcpy(capture_.data() + offset, xcb_get_image_data(r.get()), bytes);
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
  std::vector<std::uint8_t> capture_;  // the capture when shared memory is missing
  std::vector<std::uint8_t> band_;
  mutable std::vector<std::uint8_t> picture_;
  mutable bool scaled_picture_ready_ = false;

  bool pointer_available_ = false;
  bool regions_available_ = false;
  xcb_xfixes_region_t damaged_region_ = 0;  // what the last partial grab read
  bool whole_grab_due_ = true;
  std::chrono::steady_clock::time_point last_whole_grab_;
  // What the last grab changed in the picture: everything, or these rows and the pointer's.
  bool all_rows_changed_ = true;
  std::vector<RowSpan> changed_rows_;
  RowSpan pointer_rows_, previous_pointer_rows_;
  std::vector<std::uint32_t> cursor_image_;
  std::int32_t cursor_width_ = 0, cursor_height_ = 0;
  std::int32_t pointer_x_ = 0, pointer_y_ = 0;

  xcb_damage_damage_t damage_ = 0;
  std::uint8_t damage_event_ = 0;
  std::uint8_t cursor_event_ = 0;
  std::uint8_t xi_opcode_ = 0;
  bool raw_motion_ = false;
  bool changed_ = false;
  bool cursor_stale_ = true;
  bool pointer_moved_ = false;
};

}  // namespace

std::unique_ptr<ScreenSource> open_screen_source() { return std::make_unique<X11ScreenSource>(); }

}  // namespace tamsvelo
