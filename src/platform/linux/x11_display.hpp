#pragma once
// The one way the X11 layer opens the display, and owners for what xcb hands out.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tamsvelo::x11 {

// Replies, errors and events: xcb allocates them with malloc.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Display {
  Connection conn;                 // null when the display cannot be reached
  xcb_screen_t* screen = nullptr;  // the display's screen; null when the server lacks it
};

// Connects to $DISPLAY and finds the screen it names.
Display connect_display();

}  // namespace tamsvelo::x11
