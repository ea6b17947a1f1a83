// Software-path screen capture through GDI: the screen copied (or stretched, HALFTONE) into a
// top-down 32-bit DIB section, layered windows included, and the pointer drawn on top.
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {
namespace {

// SRCCOPY with CAPTUREBLT: layered windows are part of the picture.
constexpr DWORD copy_with_layers = 0x40CC0020;

class GdiScreenSource final : public ScreenSource {
 public:
  ~GdiScreenSource() override {
    release_dib();
    if (memory_) DeleteDC(memory_);
    if (screen_) ReleaseDC(nullptr, screen_);
  }

  std::pair<std::int32_t, std::int32_t> screen_size() override {
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  Status open(const CaptureRect& rect, std::int32_t out_width, std::int32_t out_height) override {
    rect_ = rect;
    screen_ = GetDC(nullptr);
    if (screen_) memory_ = CreateCompatibleDC(screen_);
    if (Status s = resize(out_width, out_height); !s) return s;
    SetStretchBltMode(memory_, HALFTONE);
    SetBrushOrgEx(memory_, 0, 0, nullptr);
    return {};
  }

  // A new DIB section of the new size takes the old one's place in the memory context.
  Status resize(std::int32_t out_width, std::int32_t out_height) override {
    release_dib();
    out_width_ = out_width;
    out_height_ = out_height;
    scaled_ = out_width != rect_.width || out_height != rect_.height;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = out_width;
    info.bmiHeader.biHeight = -out_height;  // top-down: row 0 is the top of the screen
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dib_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib_ == reinterpret_cast<HBITMAP>(~std::uintptr_t{0})) dib_ = nullptr;
    if (!dib_ || !bits) return fail("DIB 생성 실패: " + windows::last_error_text());
    bits_ = static_cast<std::uint8_t*>(bits);
    previous_ = SelectObject(memory_, dib_);
    return {};
  }

  bool grab() override {
    BOOL ok = scaled_ ? StretchBlt(memory_, 0, 0, out_width_, out_height_, screen_, rect_.x, rect_.y, rect_.width,
                                   rect_.height, copy_with_layers)
                      : BitBlt(memory_, 0, 0, rect_.width, rect_.height, screen_, rect_.x, rect_.y, copy_with_layers);
    GdiFlush();
    return ok != FALSE;
  }

  void draw_pointer() override {
    CURSORINFO cursor{};
    cursor.cbSize = sizeof cursor;
    // A hidden pointer (0) or one suppressed for touch input (CURSOR_SUPPRESSED) is not drawn.
    if (GetCursorInfo(&cursor) && cursor.flags == CURSOR_SHOWING) {
      auto [x, y] = map_pointer(cursor.ptScreenPos.x, cursor.ptScreenPos.y, rect_, out_width_, out_height_);
      DrawIconEx(memory_, x, y, cursor.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
    }
    GdiFlush();
  }

  const std::uint8_t* pixels() const override { return bits_; }
  std::size_t stride() const override { return std::size_t(out_width_) * 4; }

 private:
  void release_dib() {
    if (memory_ && previous_) SelectObject(memory_, previous_);
    if (dib_) DeleteObject(dib_);
    previous_ = nullptr;
    dib_ = nullptr;
    bits_ = nullptr;
  }

  CaptureRect rect_;
  std::int32_t out_width_ = 0;
  std::int32_t out_height_ = 0;
  bool scaled_ = false;
  HDC screen_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP dib_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  std::uint8_t* bits_ = nullptr;
};

}  // namespace

std::unique_ptr<ScreenSource> open_screen_source() { return std::make_unique<GdiScreenSource>(); }

}  // namespace tamsvelo
