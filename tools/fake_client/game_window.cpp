/*
 * Opens a small X11 window for the game process and appends what happens to it to a record file.
 * open fills a State with the display connection, then creates, names, optionally tags with
 * _NET_WM_PID, selects key and structure events, maps and flushes the window. pump drains queued
 * events, noting the window id on the first MapNotify and every key press or release. State owns
 * the display and closes it when destroyed.
 */
#include "game_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace fake_client {

struct GameWindow::State {
  Display* display = nullptr;
  Window window = 0;
  std::filesystem::path record;
  bool mapped = false;

  ~State() {
    if (display) XCloseDisplay(display);
  }

  // Opening the record for each line means an open failure just drops that line.
  void note(const std::string& line) {
    // One write per line on an append handle: a reader never sees half a line.
    std::string text = line + "\n";
    int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
  }
};

std::unique_ptr<GameWindow> GameWindow::open(const std::string& title, bool set_pid,
                                             const std::filesystem::path& record) {
  auto s = std::make_unique<State>();
  s->display = XOpenDisplay(nullptr);
  if (!s->display) {
    std::cerr << "fake_client: no display for the game window\n";
    return nullptr;
  }
  s->record = record;
  Display* d = s->display;
  s->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 320, 200, 0, BlackPixel(d, DefaultScreen(d)),
                                  WhitePixel(d, DefaultScreen(d)));
  XStoreName(d, s->window, title.c_str());
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, s->window, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // Format 32 properties are passed to Xlib as an array of long, hence `long pid`.
  if (set_pid) {
    long pid = ::getpid();
    XChangeProperty(d, s->window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  // InputHint with input True tells the window manager this window accepts keyboard focus.
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, s->window, &hints);
  XSelectInput(d, s->window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(d, s->window);
  XFlush(d);
  return std::unique_ptr<GameWindow>(new GameWindow(std::move(s)));
}

GameWindow::GameWindow(std::unique_ptr<State> state) : m_state(std::move(state)) {}
GameWindow::~GameWindow() = default;

void GameWindow::pump(int ms) {
  State& s = *m_state;
  pollfd p{ConnectionNumber(s.display), POLLIN, 0};
  // Sleeps on the socket only when nothing is already queued, so buffered events are handled
  // without waiting up to `ms`.
  if (XPending(s.display) == 0) ::poll(&p, 1, ms);
  while (XPending(s.display) > 0) {
    XEvent e;
    XNextEvent(s.display, &e);
    // `mapped` keeps a later unmap and remap from writing the id a second time.
    if (e.type == MapNotify && e.xmap.window == s.window && !s.mapped) {
      s.mapped = true;
      char id[32];
      std::snprintf(id, sizeof id, "window 0x%lx", s.window);
      s.note(id);
    } else if (e.type == KeyPress || e.type == KeyRelease) {
      // Index 0 takes the unshifted keysym, so Shift+a is recorded as "a".
      const char* name = XKeysymToString(XLookupKeysym(&e.xkey, 0));
      s.note(std::string(e.type == KeyPress ? "press " : "release ") + (name ? name : "?"));
    }
  }
}

}  // namespace fake_client
