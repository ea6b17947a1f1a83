// The keyboard hook on X11. While the focused window (the window manager's _NET_ACTIVE_WINDOW,
// else the input focus) or one of its ancestors is watched, the hook holds an XInput2 grab of the
// master keyboards on the root window: the window manager's shortcuts and the window itself get
// no keys, and every key arrives here with the slave device it came from. The grab goes as soon as
// focus leaves the watched windows or the list drops the window.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "kbd/watched_windows.hpp"
#include "platform/linux/kbd/key_events.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace {

template <class T>
using XReply = x11::Reply<T>;

// While a window is watched but the grab is not held (another client holds one, e.g. a menu) or
// focus may have moved without an event telling of it, the hook looks again this often.
constexpr std::chrono::milliseconds recheck_interval{250};
// Ancestors looked at above the focused window (X nests windows only a few levels deep).
constexpr int max_window_depth = 64;
constexpr xcb_window_t pointer_root = 1;

class X11KeyboardHook final : public KeyboardHook {
 public:
  explicit X11KeyboardHook(WatchedWindows& windows)
      : windows_(windows), accept_xtest_(x11::accept_xtest_for_tests()) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    windows_.on_change([fd = wake_fd_] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
    });
  }
  ~X11KeyboardHook() override {
    windows_.on_change({});
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  bool install() override {
    // The hook must not outlive the program that started it, even when its input is held open
    // somewhere else.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (wake_fd_ < 0) return false;
    x11::Display display = x11::connect_display();
    if (!display.conn || !display.screen) return false;
    root_ = display.screen->root;
    connection_ = std::move(display.conn);
    conn_ = connection_.get();

    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn_, &xcb_input_id);
    if (!xi || !xi->present) return false;
    xi_opcode_ = xi->major_opcode;
    XReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr));
    if (!version || version->major_version < 2) return false;

    net_active_window_ = atom("_NET_ACTIVE_WINDOW", false);
    xtest_device_atom_ = atom("XTEST Device", true);

    const std::uint32_t root_events =
        XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_void_cookie_t selected =
        xcb_change_window_attributes_checked(conn_, root_, XCB_CW_EVENT_MASK, &root_events);
    if (XReply<xcb_generic_error_t> error{xcb_request_check(conn_, selected)}) return false;

    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    xcb_input_xi_select_events(conn_, root_, 1, &hierarchy.head);

    // Focus moving between top-level windows shows only on the windows themselves.
    if (XReply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr)}) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) watch_focus_of(children[i]);
    }
    refresh_devices();
    xcb_flush(conn_);
    return !xcb_connection_has_error(conn_);
  }

  void run(const std::function<void(const KeyReport&)>& report) override {
    using Clock = std::chrono::steady_clock;
    bool recheck = true;
    Clock::time_point next_check{};
    while (true) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        if (handle(e, report)) recheck = true;
        std::free(e);
      }
      if (xcb_connection_has_error(conn_)) return;
      // The periodic look is due by the clock, not by a quiet moment: a steady flow of other
      // events must not put it off.
      if (watching_ && Clock::now() >= next_check) recheck = true;
      if (recheck) {
        recheck = false;
        update_grab();
        next_check = Clock::now() + recheck_interval;
        continue;  // the round trips may have queued events
      }
      xcb_flush(conn_);
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout = -1;
      if (watching_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, recheck_interval.count()));
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
        recheck = true;
      }
    }
  }

 private:
  xcb_atom_t atom(std::string_view name, bool only_if_exists) {
    XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, only_if_exists, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    return r ? r->atom : XCB_ATOM_NONE;
  }

  void watch_focus_of(xcb_window_t window) {
    const std::uint32_t events = XCB_EVENT_MASK_FOCUS_CHANGE;
    // A window gone meanwhile answers with an error, which the event loop drops.
    xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &events);
  }

  // The master keyboards to grab and the XTEST devices whose keys pass over.
  void refresh_devices() {
    master_keyboards_.clear();
    xtest_devices_.clear();
    XReply<xcb_input_xi_query_device_reply_t> devices(
        xcb_input_xi_query_device_reply(conn_, xcb_input_xi_query_device(conn_, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!devices) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t* info = it.data;
      if (info->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) {
        master_keyboards_.push_back(info->deviceid);
      } else if (info->type != XCB_INPUT_DEVICE_TYPE_MASTER_POINTER && is_xtest_device(info->deviceid)) {
        xtest_devices_.push_back(info->deviceid);
      }
    }
  }

  // The server marks the devices it creates for XTEST with the property "XTEST Device".
  bool is_xtest_device(xcb_input_device_id_t device) {
    if (xtest_device_atom_ == XCB_ATOM_NONE) return false;
    XReply<xcb_input_xi_get_property_reply_t> p(xcb_input_xi_get_property_reply(
        conn_, xcb_input_xi_get_property(conn_, device, 0, xtest_device_atom_, XCB_ATOM_ANY, 0, 1), nullptr));
    if (!p || p->num_items < 1 || p->format != 8) return false;
    return *static_cast<const std::uint8_t*>(xcb_input_xi_get_property_items(p.get())) != 0;
  }

  // True when the event may have moved focus or changed the devices.
  bool handle(xcb_generic_event_t* e, const std::function<void(const KeyReport&)>& report) {
    switch (e->response_type & 0x7F) {
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == root_ && p->atom == net_active_window_;
      }
      case XCB_FOCUS_IN:
      case XCB_FOCUS_OUT: {
        // Grabs (ours among them) move no focus.
        auto mode = reinterpret_cast<xcb_focus_in_event_t*>(e)->mode;
        return mode != XCB_NOTIFY_MODE_GRAB && mode != XCB_NOTIFY_MODE_UNGRAB;
      }
      case XCB_CREATE_NOTIFY: {
        auto* c = reinterpret_cast<xcb_create_notify_event_t*>(e);
        if (c->parent == root_) watch_focus_of(c->window);
        return false;
      }
      case XCB_GE_GENERIC: {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
        if (ge->extension != xi_opcode_) return false;
        if (ge->event_type == XCB_INPUT_HIERARCHY) {
          if (grabbed_) ungrab();
          refresh_devices();
          return true;
        }
        if (ge->event_type == XCB_INPUT_KEY_PRESS || ge->event_type == XCB_INPUT_KEY_RELEASE) {
          auto* k = reinterpret_cast<xcb_input_key_press_event_t*>(e);
          if (!grabbed_ || !target_) return false;
          x11::GrabbedKey key{k->sourceid, k->detail, ge->event_type == XCB_INPUT_KEY_RELEASE};
          if (auto line = x11::key_report(key, *target_, xtest_devices_, accept_xtest_)) report(*line);
        }
        return false;
      }
      default:
        return false;
    }
  }

  // The window keys go to now: the active window when a window manager names one, else the
  // input focus (under PointerRoot, the top-level window below the pointer).
  xcb_window_t focused_window() {
    XReply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, net_active_window_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (active && active->type == XCB_ATOM_WINDOW && active->format == 32 &&
        xcb_get_property_value_length(active.get()) == 4)
      return *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    XReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    if (!focus) return XCB_NONE;
    if (focus->focus != pointer_root) return focus->focus;
    XReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    return pointer ? pointer->child : XCB_NONE;
  }

  // The watched window that is, or holds, the focused window.
  std::optional<std::uint64_t> focused_watched(const std::vector<std::uint64_t>& watched) {
    xcb_window_t w = focused_window();
    for (int depth = 0; w != XCB_NONE && w != pointer_root && w != root_ && depth < max_window_depth; ++depth) {
      if (std::find(watched.begin(), watched.end(), w) != watched.end()) return w;
      XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
      if (!tree) break;
      w = tree->parent;
    }
    return std::nullopt;
  }

  void update_grab() {
    std::vector<std::uint64_t> watched = windows_.snapshot();
    watching_ = !watched.empty();
    std::optional<std::uint64_t> target = watching_ ? focused_watched(watched) : std::nullopt;
    if (target && !grabbed_) grabbed_ = grab();
    if (!target && grabbed_) ungrab();
    target_ = grabbed_ ? target : std::nullopt;
  }

  bool grab() {
    if (master_keyboards_.empty()) return false;
    const std::uint32_t keys = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
    std::vector<xcb_input_device_id_t> taken;
    for (auto device : master_keyboards_) {
      XReply<xcb_input_xi_grab_device_reply_t> r(xcb_input_xi_grab_device_reply(
          conn_,
          xcb_input_xi_grab_device(conn_, root_, XCB_CURRENT_TIME, XCB_NONE, device, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                   XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &keys),
          nullptr));
      if (!r || r->status != XCB_GRAB_STATUS_SUCCESS) {
        for (auto t : taken) xcb_input_xi_ungrab_device(conn_, XCB_CURRENT_TIME, t);
        xcb_flush(conn_);
        return false;
      }
      taken.push_back(device);
    }
    grabbed_devices_ = std::move(taken);
    return true;
  }

  void ungrab() {
    for (auto device : grabbed_devices_) xcb_input_xi_ungrab_device(conn_, XCB_CURRENT_TIME, device);
    grabbed_devices_.clear();
    xcb_flush(conn_);
    grabbed_ = false;
    target_.reset();
  }

  WatchedWindows& windows_;
  const bool accept_xtest_;
  int wake_fd_ = -1;
  x11::Connection connection_;
  xcb_connection_t* conn_ = nullptr;  // connection_, or null before install
  xcb_window_t root_ = XCB_NONE;
  std::uint8_t xi_opcode_ = 0;
  xcb_atom_t net_active_window_ = XCB_ATOM_NONE;
  xcb_atom_t xtest_device_atom_ = XCB_ATOM_NONE;
  std::vector<std::uint16_t> master_keyboards_;
  std::vector<std::uint16_t> xtest_devices_;
  std::vector<xcb_input_device_id_t> grabbed_devices_;
  bool watching_ = false;
  bool grabbed_ = false;
  std::optional<std::uint64_t> target_;
};

}  // namespace

std::unique_ptr<KeyboardHook> make_keyboard_hook(WatchedWindows& windows) {
  return std::make_unique<X11KeyboardHook>(windows);
}

}  // namespace tamsvelo
