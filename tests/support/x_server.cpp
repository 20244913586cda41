#include "support/x_server.hpp"

#include "support/async.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <chrono>
#include <filesystem>


namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A display number is taken while the process named in its lock file lives. Servers that were
// killed leave their lock behind; a new server takes such a number over by itself.
bool display_taken(int n) {
  std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
  long pid = 0;
  if (!(lock >> pid) || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The number belongs to our server once its lock names it: a server that lost the number to
// another one started at the same moment ends, and the other one must not be taken for ours.
bool locked_by(int n, int pid) {
  std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
  long owner = 0;
  return (lock >> owner) && owner == pid;
}

bool answers(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace

XServer::XServer(WindowManager wm) {
  // Parallel tests pick numbers from different places; a number taken meanwhile makes Xvfb fail,
  // and the next one is tried.
  for (int attempt = 0; attempt < 40 && !m_child; ++attempt) {
    int n = 300 + static_cast<int>((::getpid() * 7 + attempt * 13) % 600);
    if (display_taken(n)) continue;
    // No reset when the last client leaves: the readiness probe below is such a client, and a
    // server that resets refuses connections for a moment.
    auto child = platform::spawn(
        {"/usr/bin/Xvfb", {":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, {}, {}});
    if (!child) continue;
    std::string display = ":" + std::to_string(n);
    bool up = eventually(
        [&] {
          return child->poll().value_or(std::nullopt).has_value() || (locked_by(n, child->pid()) && answers(display));
        },
        10s);
    if (up && !child->poll().value_or(std::nullopt)) {
      m_display = display;
      m_child.emplace(std::move(*child));
    } else {
      (void)child->kill();
      (void)child->wait();
    }
  }
  if (!m_child) m_error = "no X server could be started";
  if (m_child && wm == WindowManager::openbox) start_openbox();
}

XServer::~XServer() {
  for (auto* child : {&m_wm, &m_child}) {
    if (!*child) continue;
    // Asked to end, the server removes its lock file and socket; killed, it would leave them.
    ::kill((*child)->pid(), SIGTERM);
    if (!eventually([&] { return (*child)->poll().value_or(std::nullopt).has_value(); }, 5s)) (void)(*child)->kill();
    (void)(*child)->wait();
  }
}

void XServer::start_openbox() {
  if (!fs::exists("/usr/bin/openbox")) {
    m_error = "openbox is not installed (scripts/install-deps installs it)";
    return;
  }
  auto wm = platform::spawn({"/usr/bin/openbox", {"--sm-disable"}, {}, {{"DISPLAY", m_display}}});
  if (!wm) {
    m_error = "openbox: " + wm.error();
    return;
  }
  m_wm.emplace(std::move(*wm));
  // Ready once its check window names itself, as the EWMH asks of a running manager.
  Display* d = XOpenDisplay(m_display.c_str());
  if (!d) {
    m_error = "cannot open " + m_display;
    return;
  }
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  auto names_itself = [&](Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window value = 0;
    if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        n == 1 && format == 32)
      value = static_cast<Window>(reinterpret_cast<long*>(data)[0]);
    if (data) XFree(data);
    return value;
  };
  if (!eventually([&] { return names_itself(DefaultRootWindow(d)) != 0; }, 10s)) {
    m_error = "openbox did not take the screen";
    XCloseDisplay(d);
    return;
  }
  // Openbox names its check window before it handles map requests, and one that comes in between
  // is lost: ready only once a window of ours has been mapped through it.
  bool managed = false;
  for (int attempt = 0; attempt < 20 && !managed; ++attempt) {
    Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, probe);
    XSync(d, False);
    managed = eventually(
        [&] {
          XWindowAttributes a;
          return XGetWindowAttributes(d, probe, &a) && a.map_state == IsViewable;
        },
        500ms);
    XDestroyWindow(d, probe);
    XSync(d, False);
  }
  if (!managed) m_error = "openbox does not manage windows";
  XCloseDisplay(d);
}

}  // namespace testsupport
