#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// The X11 side of the game-window guard: finding other programs' top-level windows, reading and
// setting their titles and icons, and keeping the F8 key away from chosen windows. No Xlib type
// appears here; nothing outside src/platform/x11 includes an X11 header.
namespace platform::x11 {

// An X window id; 0 is none.
using Window = unsigned long;

// Icons in the _NET_WM_ICON layout: for each image its width, its height, then width * height
// pixels, row by row, each 0xAARRGGBB (alpha not premultiplied).
struct Icon {
  std::vector<std::uint32_t> data;
  bool operator==(const Icon&) const = default;
};

// What arrived on a connection while it waited (see Connection::wait).
struct Changes {
  bool windows = false;   // top-level windows came, went, moved between parents or the list changed
  bool keyboard = false;  // the keyboard mapping changed: keycodes of F8 may be others now
};

// One connection to the X server named by DISPLAY. A connection belongs to the thread that uses
// it: two threads need two connections. Every call on a window that has vanished fails quietly
// (no title, no process, nothing set): windows of other programs may go at any moment.
class Connection {
 public:
  // None when DISPLAY is unset or the server cannot be reached; the error says which.
  static Result<Connection> open();

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The top-level client windows: the window manager's _NET_CLIENT_LIST when one runs that keeps
  // it, else the root's children, each replaced by its descendant carrying WM_STATE when a
  // reparenting manager has framed it.
  std::vector<Window> client_windows();

  // Mapped, and its ancestors too (IsViewable).
  bool viewable(Window w);
  // Transient for another window (WM_TRANSIENT_FOR is present).
  bool owned(Window w);
  // The process that owns the window: _NET_WM_PID, else the server's knowledge of the client
  // that created it (the X-Resource extension). None when neither tells.
  std::optional<int> window_pid(Window w);

  // The title: _NET_WM_NAME, else WM_NAME; UTF-8 with malformed bytes replaced by U+FFFD; empty
  // when there is none.
  std::string title(Window w);
  // Sets both _NET_WM_NAME and WM_NAME; a property that already holds the text is not written.
  void set_title(Window w, std::string_view text);
  // The window's _NET_WM_ICON; none when it has none.
  std::optional<Icon> icon(Window w);
  // Sets _NET_WM_ICON unless it already holds exactly these images.
  void set_icon(Window w, const Icon& icon);

  // The window in front: the window manager's _NET_ACTIVE_WINDOW, else the top-level client
  // window that holds the input focus; 0 when there is none.
  Window foreground();

  // Keeps F8 (every keycode that produces it, with any modifiers) from reaching `w` and its
  // descendants: a passive grab on `w` itself, which the server applies only while the focus is
  // inside it. Should another client hold F8 on `w` with some modifiers, every other combination
  // is grabbed one by one. False when nothing could be grabbed (the window is gone, or every
  // combination is held elsewhere). Key events the grab takes are read and dropped by `wait`.
  bool block_f8(Window w);
  // Lets F8 reach `w` again. Closing the connection does the same for every window at once.
  void unblock_f8(Window w);

  // Asks to hear of top-level window changes and keyboard mapping changes (reported by `wait`).
  void watch_changes();
  // Sends what is queued, reads whatever has arrived (dropping grabbed key events), and waits up
  // to `limit` for more; answers what changed.
  Changes wait(std::chrono::milliseconds limit);
  // Sends what is queued and waits until the server has handled it.
  void sync();

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::x11
