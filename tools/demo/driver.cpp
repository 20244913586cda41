// The demo without a display: starts the launcher under Xvfb (with a window manager) through
// WebKitWebDriver, does what a player does and saves a screenshot of each step.
//
//   demo_driver --program LAUNCHER --out FOLDER [--timeout SECONDS]
//
// Steps: the sign-in card; sign-in through the browser that $BROWSER names (the demo's stand-in
// presses the chat service's "Authorise" button); the first-run folder question, answered with
// the folder offered; Join; every progress phase the launcher reports; the stand-in game's window
// branded "Marrowgate". Screenshots go to FOLDER as "NN-step.png", the program's output and exit
// code to FOLDER/session. Exit code 0 once the game runs and is branded; 1 otherwise, with the
// reason on the standard error and in FOLDER/session/result.txt. SIGINT or SIGTERM end the run
// the same way, after the launcher, the web driver and the X server it started have been stopped.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "core/process_probes.hpp"
#include "game/guard.hpp"
#include "platform/x11/connection.hpp"
// Last: it brings Xlib, whose macros (None, Status, Bool) the headers above would trip over.
#include "e2e/page_harness.hpp"
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

struct Options {
  fs::path program;
  fs::path out;
  std::chrono::seconds timeout{600};
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "demo_driver: " << why << "\nusage: demo_driver --program LAUNCHER --out FOLDER [--timeout SECONDS]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--program")
      o.program = value;
    else if (arg == "--out")
      o.out = value;
    else if (arg == "--timeout")
      o.timeout = std::chrono::seconds(std::stoi(value));
    else
      usage("unknown argument " + arg);
  }
  if (o.program.empty() || o.out.empty()) usage("--program and --out are required");
  return o;
}

// The whole X screen as a PNG: the windows as a person would see them, the launcher's and the
// game's alike (the web driver's screenshot shows the page only).
bool save_screen(const std::string& display, const fs::path& file) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  XImage* img = XGetImage(dpy, RootWindow(dpy, screen), 0, 0, w, h, AllPlanes, ZPixmap);
  bool ok = false;
  if (img) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        guchar* d = px + y * stride + x * 3;
        d[0] = (p & img->red_mask) >> 16;
        d[1] = (p & img->green_mask) >> 8;
        d[2] = p & img->blue_mask;
      }
    ok = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return ok;
}

// What the page shows, read in one go. `events` are the progress phases seen since the last read.
const std::string read_state = R"JS(
  if (!window.__demo) {
    window.__demo = { phases: [] };
    mgx.listen('client-progress', (e) => window.__demo.phases.push(e.payload.phase)).catch(() => {});
  }
  const msg = byId('launch-msg');
  done({
    login: shown('view-login'), home: shown('view-home'),
    login_error: byId('login-err').textContent,
    first_run: byId('loc-first') !== null && shown('loc-first'),
    join_busy: byId('btn-join').classList.contains('busy') || byId('btn-join').disabled,
    message: msg.textContent, message_is_error: msg.classList.contains('err'),
    status: byId('status-text').textContent,
    phases: window.__demo.phases.splice(0),
  });)JS";

// The stand-in game's window: a viewable top-level window of a game process. Answers its title,
// or nothing when there is no such window (yet).
std::optional<std::string> game_window_title(platform::x11::Connection& x) {
  for (auto w : x.client_windows()) {
    if (x.viewable(w) && core::is_game_image(game::window_process_name(x, w))) return x.title(w);
  }
  return std::nullopt;
}

class Demo {
 public:
  explicit Demo(Options o) : m_o(std::move(o)) {}

  int run() {
    fs::create_directories(m_o.out / "session");
    fs::remove(m_o.out / "session" / "result.txt");
    e2e::Shell shell(m_o.out / "session", {}, m_o.program, testsupport::WindowManager::openbox);
    if (!shell.ok()) return fail("the launcher could not be started under WebKitWebDriver: " + shell.error());
    m_shell = &shell;
    ::setenv("DISPLAY", shell.display().c_str(), 1);
    step("started on display " + shell.display());
    const int rc = drive();
    m_shell = nullptr;
    return rc;
  }

 private:
  int drive() {
    Json ready = page("page_ready().then(done);");
    if (ready != true) return fail("the main page did not show a view: " + ready.dump());
    Json s = page(read_state);
    if (s["login"] == true) {
      screenshot("signed-out");
      if (int rc = sign_in(); rc != 0) return rc;
    } else {
      step("already signed in");
    }
    page("until(() => byId('dot').className !== 'dot', 20000).then(done);");
    screenshot("signed-in");
    return join();
  }

  int sign_in() {
    step("signing in through the browser");
    page("byId('btn-login').click(); done(true);");
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (g_stop) return fail("interrupted");
      Json s = page(read_state);
      if (s["home"] == true) return 0;
      if (!s["login_error"].get<std::string>().empty()) return fail("the sign-in failed: " + s["login_error"].get<std::string>());
      std::this_thread::sleep_for(250ms);
    }
    return fail("the sign-in did not end within 120 s (is the browser stand-in set as $BROWSER?)");
  }

  int join() {
    auto x = platform::x11::Connection::open();
    if (!x) return fail("no X connection: " + x.error());
    const auto until = std::chrono::steady_clock::now() + m_o.timeout;
    bool pressed = false;
    std::chrono::steady_clock::time_point pressed_at;
    bool anything_after_press = false;  // a phase, a message or a busy button
    bool answered_folder = false;
    std::string last_message;
    std::optional<std::chrono::steady_clock::time_point> game_seen;
    while (std::chrono::steady_clock::now() < until) {
      if (g_stop) return fail("interrupted");
      Json s = page(read_state);
      if (!s.is_object() || !s.contains("phases")) return fail("the page did not answer: " + s.dump());
      for (const auto& phase : s["phases"]) {
        const std::string p = phase.get<std::string>();
        if (m_phases.insert(p).second) screenshot(p);
      }
      const std::string message = s["message"].get<std::string>();
      if (message != last_message && !message.empty()) step("the page says: " + message);
      last_message = message;
      if (s["message_is_error"] == true && !message.empty()) {
        screenshot("error");
        return fail("Join failed; the page says: " + message);
      }
      if (s["first_run"] == true && !answered_folder) {
        screenshot("client-folder");
        page("byId('btn-first-ok').click(); done(true);");
        answered_folder = true;
        step("the client folder offered is taken");
      } else if (!pressed && s["first_run"] != true && s["join_busy"] != true) {
        screenshot("before-join");
        page("byId('btn-join').click(); done(true);");
        pressed = true;
        pressed_at = std::chrono::steady_clock::now();
        step("Join pressed");
      }
      if (pressed && (!s["phases"].empty() || !message.empty() || s["join_busy"] == true)) anything_after_press = true;
      if (pressed && !anything_after_press && std::chrono::steady_clock::now() - pressed_at > 60s) {
        screenshot("join-did-nothing");
        return fail("pressing Join changed nothing on the page within 60 s: no progress, no message, no busy button "
                    "(this launcher has no Join flow yet?)");
      }
      if (auto title = game_window_title(*x)) {
        if (!game_seen) {
          game_seen = std::chrono::steady_clock::now();
          step("the game's window is open, titled \"" + *title + "\"");
        }
        if (*title == "Marrowgate") {
          step("the game's window is branded \"Marrowgate\"");
          screenshot("game-branded");
          testsupport::write_text(m_o.out / "session" / "result.txt", "passed\n");
          return 0;
        }
        if (std::chrono::steady_clock::now() - *game_seen > 15s) {
          screenshot("game-unbranded");
          return fail("the game's window is still titled \"" + *title + "\" 15 s after it opened");
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    screenshot("timeout");
    return fail(pressed ? "the game did not start within " + std::to_string(m_o.timeout.count()) + " s of pressing Join"
                        : "Join could not be pressed: the button stayed busy");
  }

  Json page(const std::string& script) { return m_shell->run(e2e::page_prelude + script); }

  std::string number() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", m_shots);
    return buf;
  }

  // The whole screen, as the player sees it: once the game starts the launcher's window is hidden,
  // and the web driver's screenshot of a hidden page never comes back. Its screenshot serves only
  // when the screen cannot be read.
  void screenshot(const std::string& name) {
    ++m_shots;
    const std::string file = number() + "-" + name + ".png";
    if (save_screen(m_shell->display(), m_o.out / file)) {
      step("saved " + file);
      return;
    }
    std::string png = m_shell->screenshot_png();
    if (png.size() > 8) {
      testsupport::write_text(m_o.out / file, png);
      step("saved " + file);
    } else {
      step("no screenshot for " + file);
    }
  }

  void step(const std::string& what) {
    const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count() / 1000.0;
    std::fprintf(stderr, "demo [%6.1fs] %s\n", secs, what.c_str());
  }

  int fail(const std::string& why) {
    if (m_shell) {
      for (const auto& line : e2e::console_faults(*m_shell)) step("page console: " + line);
    }
    std::fprintf(stderr, "demo: FAILED: %s\n", why.c_str());
    testsupport::write_text(m_o.out / "session" / "result.txt", why + "\n");
    return 1;
  }

  Options m_o;
  e2e::Shell* m_shell = nullptr;
  int m_shots = 0;
  std::set<std::string> m_phases;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return Demo(std::move(o)).run();
}
