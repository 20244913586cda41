#pragma once
// Shared by the .cpp files of this folder only: the Xlib side of a Connection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/connection.hpp"

namespace platform::x11 {

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct DisplayDeleter {
  void operator()(::Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<::Display, DisplayDeleter>;

// One X protocol error that arrived on a connection of ours.
struct XError {
  unsigned long serial;
  unsigned char code;
};

struct Atoms {
  Atom utf8_string, net_wm_name, net_wm_icon, net_wm_pid, net_client_list, net_active_window,
      net_supporting_wm_check, wm_state;
};

// A property's value as the server keeps it. Format-32 items arrive as `long`s (64 bits here) and
// are kept as their low 32 bits.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                 // format 8
  std::vector<std::uint32_t> items;  // format 32
};

struct Connection::Impl {
  DisplayPtr display;
  ::Window root = 0;
  Atoms atoms{};
  bool has_xres = false;
  int xkb_event_base = -1;
  bool has_xkb = false;  // XKB notices were asked for
  std::vector<KeyCode> f8_keycodes;
  // The keycodes grabbed per window, so that a grab made before a keyboard change can be undone.
  std::map<::Window, std::vector<KeyCode>> f8_grabs;
  // Filled by the error handler; guarded by its lock.
  std::vector<XError> m_errors;

  ~Impl();

  ::Display* dpy() const { return display.get(); }

  // Errors are collected per connection by the process-wide handler while the connection is
  // registered (from open to close).
  void register_errors();
  // The errors with a serial at or after `first` that have arrived so far; older ones are dropped.
  std::vector<XError> take_errors(unsigned long first);

  // None when the property is absent or the window is gone. `max_units` counts 32-bit units.
  std::optional<Property> read(::Window w, Atom property, long max_units = 1L << 20);
  // The units a property holds, without its data (none when absent).
  std::optional<unsigned long> units(::Window w, Atom property);
  // Whether a window manager runs that keeps the EWMH root properties.
  bool ewmh_manager();
  // The descendant of `w` (itself included) that carries WM_STATE, searching breadth first.
  std::optional<::Window> wm_state_descendant(::Window w);
  void refresh_f8_keycodes();
};

}  // namespace platform::x11
