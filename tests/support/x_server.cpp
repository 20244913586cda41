#include "support/x_server.hpp"

#include "support/async.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>

#include <chrono>
#include <filesystem>


namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool answers(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The server chooses a free display itself (-displayfd) and writes the number once it accepts
// connections, so no number is guessed and no display that another server holds is waited on.
XServer::XServer(WindowManager wm) {
  static std::atomic<int> started{0};
  const fs::path number_file =
      fs::temp_directory_path() / ("xvfb-display-" + std::to_string(::getpid()) + "-" + std::to_string(started++));
  for (int attempt = 0; attempt < 3 && !m_child; ++attempt) {
    std::error_code ec;
    fs::remove(number_file, ec);
    // No reset when the last client leaves: the readiness probe below is such a client, and a
    // server that resets refuses connections for a moment. The shell only opens the number file
    // as descriptor 3 and becomes the server.
    auto child = platform::spawn(
        {"/bin/sh",
         {"-c", "exec /usr/bin/Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>\"$0\"",
          number_file.string()},
         {},
         {}});
    if (!child) {
      m_error = "Xvfb: " + child.error();
      continue;
    }
    std::string number;
    bool up = eventually(
        [&] {
          if (child->poll().value_or(std::nullopt).has_value()) return true;
          number = read_all(number_file);
          return !number.empty() && number.back() == '\n' && answers(":" + number.substr(0, number.size() - 1));
        },
        20s);
    if (up && !child->poll().value_or(std::nullopt)) {
      number.pop_back();
      m_display = ":" + number;
      m_child.emplace(std::move(*child));
      m_error.clear();
    } else {
      m_error = up ? "Xvfb ended at start" : "Xvfb did not announce a display within 20 s";
      ::kill(child->pid(), SIGTERM);
      if (!eventually([&] { return child->poll().value_or(std::nullopt).has_value(); }, 5s)) (void)child->kill();
      (void)child->wait();
    }
  }
  std::error_code ec;
  fs::remove(number_file, ec);
  if (!m_child && m_error.empty()) m_error = "no X server could be started";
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
