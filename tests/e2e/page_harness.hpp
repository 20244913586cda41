#pragma once
// What the tests of the real pages share: a script prelude that waits on the page, the checks
// every page state must pass (texts, fit, console), and the pointer typed through XTest.
#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "e2e/shell_harness.hpp"

// After the other headers: Xlib defines macros (None, Status, Bool) that they would trip over.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace e2e {

// Prepended to every script run in the main page. `page_ready` waits until start-up has chosen a
// view (both views are hidden until then) and the fonts in use have loaded.
inline const std::string page_prelude = R"JS(
const mgx = window.__MGX__;
const byId = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }));
const until = async (cond, ms = 15000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (cond()) return true;
    await sleep(25);
  }
  // A page stalled past the deadline (a loaded machine) wakes with this loop's timer first, while a
  // timer of the page that fell due before the deadline still waits its turn: let it run first.
  await sleep(0);
  return Boolean(cond());
};
const shown = (el) => (typeof el === 'string' ? byId(el) : el).getClientRects().length > 0;
// From the first script on, refused loads, uncaught errors and unhandled rejections are noted in
// the page (the console, read from the program's output, covers the load before that).
if (!window.__faults) {
  window.__faults = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__faults.push('policy ' + e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => window.__faults.push('error ' + e.message));
  window.addEventListener('unhandledrejection', (e) => window.__faults.push('rejection ' + String(e.reason)));
}
const page_ready = async () => {
  const ok = await until(() => shown('view-login') || shown('view-home'));
  await document.fonts.ready;
  return ok;
};
// Elements naming a text key whose text is not that key's display text.
const i18n_mismatches = () => [...document.querySelectorAll('[data-i18n]')]
  .filter((el) => el.textContent !== t(el.dataset.i18n))
  .map((el) => el.dataset.i18n + ' shows ' + JSON.stringify(el.textContent));
// Shown elements whose content is wider than their box (cut texts end in an ellipsis by design),
// or that reach outside the window (the main area scrolls vertically, so only its width counts).
const misfits = () => {
  const out = [];
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().replace(/\s+/g, '.') : '');
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el) || el.closest('svg') || el.classList.contains('bg') || el.classList.contains('grain')) continue;
    const cs = getComputedStyle(el);
    if (cs.display !== 'inline' && cs.textOverflow !== 'ellipsis' && cs.overflowX !== 'auto' && el.scrollWidth > el.clientWidth + 1)
      out.push(name(el) + ' content ' + el.scrollWidth + ' > box ' + el.clientWidth);
    const r = el.getBoundingClientRect();
    const scrolls = el.closest('.main') !== null;
    if (r.left < -1 || r.right > innerWidth + 1 || r.top < -1 || (!scrolls && r.bottom > innerHeight + 1))
      out.push(name(el) + ' outside the window ' + JSON.stringify([r.left, r.top, r.right, r.bottom]));
  }
  return out;
};
// The browser keeps nothing for the page: no web storage, databases or cookies.
const stored = async () => {
  const out = {};
  try { out.local = localStorage.length; } catch (e) { out.local = 0; }
  try { out.session = sessionStorage.length; } catch (e) { out.session = 0; }
  try { out.databases = (await indexedDB.databases()).length; } catch (e) { out.databases = 0; }
  out.cookies = document.cookie;
  return out;
};
)JS";

// Appended to the prelude by tests that stand in for commands. The replies for chosen commands
// are given at the page's end of the command transport (the shell's message handler), so that
// the page's own script runs unchanged and every other command reaches the program. Every command
// the page sends is noted in `window.__calls`, stood in for or not.
//   stub(name, value)          answers `value`, or what a function of the arguments answers
//   stub(name, refusal(text))  rejects with `text`
//   stub(name, held(name))     waits until the test calls release(name, value) or reject(name, text)
//   emit(event, payload)       sends an event from a thread of the program (the real event path)
// `window.__answeredAt[name]` is the moment (performance.now(), the clock the page's timers run on)
// the last stood-in answer of that command was given: the page can act on it only later, so a
// wait the page starts on that answer cannot have begun before it.
inline const std::string stub_prelude = R"JS(
if (!window.__stubs) {
  window.__stubs = {};
  window.__calls = [];
  window.__held = {};
  window.__answeredAt = {};
  const proto = UserMessageHandler.prototype;
  const post = proto.postMessage;
  proto.postMessage = function (text) {
    let msg = null;
    try { msg = JSON.parse(text); } catch (e) { msg = null; }
    if (this === window.webkit.messageHandlers.mgx_invoke && msg && typeof msg.cmd === 'string') {
      window.__calls.push({ cmd: msg.cmd, args: msg.args });
      if (Object.hasOwn(window.__stubs, msg.cmd)) {
        const answer = window.__stubs[msg.cmd];
        return Promise.resolve()
          .then(() => (typeof answer === 'function' ? answer(msg.args) : answer))
          .then((v) => {
            window.__answeredAt[msg.cmd] = performance.now();
            return JSON.stringify({ ok: v === undefined ? null : v });
          }, (e) => {
            window.__answeredAt[msg.cmd] = performance.now();
            return JSON.stringify({ err: String(e) });
          });
      }
    }
    return post.call(this, text);
  };
}
const stub = (name, answer) => { window.__stubs[name] = answer; };
const unstub = (name) => { delete window.__stubs[name]; };
const refusal = (text) => () => Promise.reject(text);
const held = (name) => (args) => new Promise((resolve, reject) => {
  (window.__held[name] = window.__held[name] || []).push({ resolve, reject, args });
});
const waiting = (name) => (window.__held[name] || []).length;
const release = (name, value) => { const h = (window.__held[name] || []).shift(); if (h) h.resolve(value); return Boolean(h); };
const reject = (name, text) => { const h = (window.__held[name] || []).shift(); if (h) h.reject(text); return Boolean(h); };
const calls = (name) => window.__calls.filter((c) => c.cmd === name);
const emit = (event, payload) => mgx.invoke('e2e_emit_from_worker', { event, payload });
)JS";

inline const Json nothing_stored = Json{{"local", 0}, {"session", 0}, {"databases", 0}, {"cookies", ""}};

// What the page noted since the first script of this document (see the prelude).
inline Json page_faults(Shell& shell) { return shell.run(page_prelude + "done(window.__faults);"); }

// Console lines that report a fault: script errors, refused loads, console.error. Failed loads of
// user pictures from the chat service's content server (the build's setting) are expected here
// (nothing leaves the machine in a test) and are left out.
inline std::vector<std::string> console_faults(const Shell& shell) {
  std::vector<std::string> out;
  for (const auto& line : shell.console_lines()) {
    if (line.find("ERROR") == std::string::npos) continue;
    if (line.find("NETWORK ERROR") != std::string::npos && line.find(build_config::chat_cdn_origin) != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

// The end every page test shares: nothing went wrong in the page, the program ends by itself with
// 0 once the driver closes its window, and the sanitizers found nothing.
inline void expect_clean_end(Shell& shell) {
  EXPECT_EQ(page_faults(shell), Json::array());
  EXPECT_EQ(console_faults(shell), std::vector<std::string>{});
  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value()) << "the program did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

// Fakes a signed-in page once start-up has finished without a session: the page's own session
// variable and views, so that the home panel shows without the start-up chain of a stored
// session (which would run the folder question and the client check by itself).
inline const std::string signed_in_page = R"JS(
const startup_done = () => until(() => backgroundTimer !== null, 40000);
const as_signed_in = () => {
  session = { access_token: 'tok', refresh_token: 'ref', expires_at: 0,
              user: { id: '80351110224678912', username: 'tamar_q', global_name: 'Tamar Q.', avatar: null } };
  renderAccount();
  show('home');
};
// The same with the game server online (31 of 64 players), as the screenshots show the home panel.
const show_online_home = async () => {
  as_signed_in();
  stub('server_status', { online: true, players: 31, max_players: 64, hostname: 'Marrowgate RP', latency_ms: 38 });
  await refreshStatus();
};
)JS";

// WebDriver actions: the primary button pressed and released at a point of the page, and keys
// typed, as the driver's input sources deliver them to the page.
inline Json click_at(Shell& shell, int x, int y) {
  Json steps = Json::array({Json{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}, {"duration", 0}},
                            Json{{"type", "pointerDown"}, {"button", 0}},
                            Json{{"type", "pointerUp"}, {"button", 0}}});
  Json source = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}};
  return shell.command("/actions", {{"actions", Json::array({source})}});
}

// `keys` are WebDriver key values ("\uE00C" is Escape, "\uE007" Enter).
inline Json type_keys(Shell& shell, const std::vector<std::string>& keys) {
  Json steps = Json::array();
  for (const auto& k : keys) {
    steps.push_back(Json{{"type", "keyDown"}, {"value", k}});
    steps.push_back(Json{{"type", "keyUp"}, {"value", k}});
  }
  Json source = {{"type", "key"}, {"id", "keyboard"}, {"actions", steps}};
  return shell.command("/actions", {{"actions", Json::array({source})}});
}

// WebDriver's own element click (it refuses an element that something else covers).
inline Json click_element(Shell& shell, const std::string& css) {
  Json found = shell.command("/element", {{"using", "css selector"}, {"value", css}});
  if (!found.is_object() || found.empty()) return Json{{"error", "no such element"}, {"found", found}};
  const std::string id = found.begin().value().get<std::string>();
  return shell.command("/element/" + id + "/click", Json::object());
}

// The folder dialog's X id: a shown window named "Marrowgate" that is not the 1180x700 main window.
// Looked for in the whole tree: a window manager moves the program's windows into frames of its own.
inline std::string dialog_id(Shell& shell) {
  std::istringstream tree(command_output("DISPLAY=" + shell.display() + " xwininfo -root -tree 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"Marrowgate\"") == std::string::npos || line.find("1180x700") != std::string::npos) continue;
    const std::string id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
    const std::string info = command_output("DISPLAY=" + shell.display() + " xwininfo -id " + id + " 2>&1");
    if (info.find("IsViewable") != std::string::npos) return id;
  }
  return {};
}

inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Keys typed into a native window through XTest, as the keyboard would: the window gets the focus
// first, each key is pressed and released with its modifiers held around it.
class Keyboard {
 public:
  Keyboard(const std::string& display, const std::string& window) : m_dpy(XOpenDisplay(display.c_str())) {
    if (!m_dpy) return;
    // A window that went away meanwhile must not end the test program.
    XSetErrorHandler(ignore_x_error);
    XSetInputFocus(m_dpy, static_cast<Window>(std::stoul(window, nullptr, 16)), RevertToParent, CurrentTime);
    XSync(m_dpy, False);
  }
  ~Keyboard() {
    if (m_dpy) XCloseDisplay(m_dpy);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  bool ok() const { return m_dpy != nullptr; }

  // `keysym_name` as X names it ("Return", "Escape", "l"); `modifiers` likewise ("Control_L").
  void press(const char* keysym_name, const std::vector<std::string>& modifiers = {}) {
    for (const auto& m : modifiers) key(m.c_str(), true);
    key(keysym_name, true);
    key(keysym_name, false);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) key(m->c_str(), false);
  }
  // Plain text of letters, digits and "/-._": what a folder's path needs.
  void type(const std::string& text) {
    for (char c : text) {
      const unsigned char u = static_cast<unsigned char>(c);
      const std::string name = c == '/' ? "slash" : c == '-' ? "minus" : c == '.' ? "period" : c == '_' ? "underscore"
                                                                      : std::string(1, static_cast<char>(std::tolower(u)));
      const bool shifted = std::isupper(u) || c == '_';
      press(name.c_str(), shifted ? std::vector<std::string>{"Shift_L"} : std::vector<std::string>{});
    }
  }

 private:
  void key(const char* keysym_name, bool down) {
    const KeyCode code = XKeysymToKeycode(m_dpy, XStringToKeysym(keysym_name));
    XTestFakeKeyEvent(m_dpy, code, down ? True : False, CurrentTime);
    XSync(m_dpy, False);
  }
  Display* m_dpy;
};

inline void press_key(const std::string& display, const std::string& window, const char* keysym_name) {
  Keyboard keys(display, window);
  ASSERT_TRUE(keys.ok());
  keys.press(keysym_name);
}

// The pointer on the test's X server, as a mouse would move it (XTest).
class Pointer {
 public:
  explicit Pointer(const std::string& display) : m_dpy(XOpenDisplay(display.c_str())) {}
  ~Pointer() {
    if (m_dpy) XCloseDisplay(m_dpy);
  }
  bool ok() const { return m_dpy != nullptr; }
  void move(int x, int y) {
    XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
    XSync(m_dpy, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(m_dpy, 1, down ? True : False, CurrentTime);
    XSync(m_dpy, False);
  }
  // Press at (x0, y0), move in steps to (x1, y1), release. With `arrived`, the button stays down
  // until it holds (at most 5 s) while the pointer twitches on the spot: a program that begins a
  // move late under load, after the steps were made, sees motion with the button still down, as it
  // would from a hand that holds the mouse.
  void drag(int x0, int y0, int x1, int y1, const std::function<bool()>& arrived = {}) {
    move(x0, y0);
    std::this_thread::sleep_for(100ms);
    button(true);
    std::this_thread::sleep_for(150ms);
    for (int i = 1; i <= 10; ++i) {
      move(x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
      std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(150ms);
    if (arrived) {
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!arrived() && std::chrono::steady_clock::now() < end) {
        move(x1 + 1, y1);
        std::this_thread::sleep_for(40ms);
        move(x1, y1);
        std::this_thread::sleep_for(60ms);
      }
    }
    button(false);
  }

 private:
  Display* m_dpy;
};

}  // namespace e2e
