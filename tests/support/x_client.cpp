#include "support/x_client.hpp"

#include "support/async.hpp"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>


namespace testsupport {

struct XClient::State {
  Display* d = nullptr;
  std::map<XWindow, std::vector<std::string>> keys;
  std::map<std::pair<XWindow, Atom>, int> changes;
  ~State();
  Atom atom(const std::string& name) { return XInternAtom(d, name.c_str(), False); }
};

namespace {

// Xlib's default handler ends the program on any protocol error, and tests ask about windows that
// have gone on purpose. Errors on a test client's connection are ignored (the call reports
// failure); those of other connections go to whoever handled them before.
std::mutex clients_mutex;
std::set<Display*> clients;
XErrorHandler previous_handler = nullptr;

int on_error(Display* d, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(clients_mutex);
    if (clients.count(d)) return 0;
    previous = previous_handler;
  }
  return previous ? previous(d, e) : 0;
}

}  // namespace

XClient::XClient(const std::string& display) : m_state(std::make_unique<State>()) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lock(clients_mutex);
    previous_handler = XSetErrorHandler(on_error);
  });
  m_state->d = XOpenDisplay(display.c_str());
  if (m_state->d) {
    std::lock_guard lock(clients_mutex);
    clients.insert(m_state->d);
  }
  // Without this Xlib neither hears of keyboard mapping changes nor names the changed keys.
  if (m_state->d) XkbSelectEvents(m_state->d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
}

XClient::State::~State() {
  if (!d) return;
  XSync(d, True);
  {
    std::lock_guard lock(clients_mutex);
    clients.erase(d);
  }
  XCloseDisplay(d);
}

XClient::~XClient() = default;

bool XClient::ok() const { return m_state->d != nullptr; }

void XClient::sync() { XSync(m_state->d, False); }

void XClient::drain() {
  Display* d = m_state->d;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      KeySym sym = XLookupKeysym(&e.xkey, 0);
      if (IsModifierKey(sym)) continue;
      const char* name = XKeysymToString(sym);
      m_state->keys[e.xkey.window].push_back(name ? name : "?");
    } else if (e.type == PropertyNotify) {
      ++m_state->changes[{e.xproperty.window, e.xproperty.atom}];
    }
  }
}

XWindow XClient::create(const WindowSpec& spec) {
  Display* d = m_state->d;
  XSetWindowAttributes a{};
  a.override_redirect = spec.override_redirect ? True : False;
  a.event_mask = KeyPressMask | PropertyChangeMask | StructureNotifyMask;
  a.background_pixel = WhitePixel(d, DefaultScreen(d));
  Window parent = spec.parent ? spec.parent : DefaultRootWindow(d);
  Window w = XCreateWindow(d, parent, 20, 20, 200, 120, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
  if (!spec.title.empty()) {
    XStoreName(d, w, spec.title.c_str());
    XChangeProperty(d, w, m_state->atom("_NET_WM_NAME"), m_state->atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
  }
  if (spec.pid) {
    long pid = *spec.pid;
    XChangeProperty(d, w, m_state->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (spec.transient_for) XSetTransientForHint(d, w, spec.transient_for);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  if (spec.map) {
    XMapWindow(d, w);
    bool viewable = eventually([&] {
      XWindowAttributes wa;
      return XGetWindowAttributes(d, w, &wa) && wa.map_state == IsViewable;
    });
    if (!viewable) throw std::runtime_error("a test window did not become viewable");
  }
  XSync(d, False);
  return w;
}

void XClient::destroy(XWindow w) {
  XDestroyWindow(m_state->d, w);
  XSync(m_state->d, False);
}

void XClient::set_wm_state(XWindow w) {
  long state[2] = {NormalState, None};
  Atom wm_state = m_state->atom("WM_STATE");
  XChangeProperty(m_state->d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
  XSync(m_state->d, False);
}

std::optional<XClient::Property> XClient::property(XWindow w, const std::string& name) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(m_state->d, w, m_state->atom(name), 0, 1L << 22, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) != Success ||
      type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  char* type_name = XGetAtomName(m_state->d, type);
  p.type = type_name ? type_name : "";
  if (type_name) XFree(type_name);
  p.format = format;
  if (format == 8) p.bytes.assign(reinterpret_cast<char*>(data), n);
  if (format == 32)
    for (unsigned long i = 0; i < n; ++i)
      p.items.push_back(static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(data)[i] & 0xffffffffUL));
  XFree(data);
  return p;
}

void XClient::set_property(XWindow w, const std::string& name, const std::string& type, const std::string& bytes) {
  XChangeProperty(m_state->d, w, m_state->atom(name), m_state->atom(type), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  XSync(m_state->d, False);
}

void XClient::set_cardinals(XWindow w, const std::string& name, const std::vector<std::uint32_t>& items) {
  std::vector<long> longs(items.begin(), items.end());
  XChangeProperty(m_state->d, w, m_state->atom(name), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(longs.data()), static_cast<int>(longs.size()));
  XSync(m_state->d, False);
}

bool XClient::ewmh_manager() {
  auto check = property(DefaultRootWindow(m_state->d), "_NET_SUPPORTING_WM_CHECK");
  return check && check->format == 32 && !check->items.empty() && check->items[0] != 0;
}

XWindow XClient::input_focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(m_state->d, &focus, &revert);
  return focus;
}

bool XClient::focus(XWindow w) {
  Display* d = m_state->d;
  XRaiseWindow(d, w);
  if (ewmh_manager()) {
    // As a pager asks (source 2): the manager then activates without second thoughts.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = m_state->atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // The manager may still owe a focus change of its own: it gives the focus to a window it has
    // just mapped, and under load that comes after the window is viewable. It handles what it is
    // sent in order, so once it has answered a later request the focus it gives stays.
    if (!manager_caught_up()) return false;
  } else {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  return eventually([&] { return input_focus() == w; });
}

bool XClient::manager_caught_up() {
  Display* d = m_state->d;
  // The frame extents of an unmapped window of ours: the manager answers by setting them.
  XWindow probe = create({.map = false});
  const int before = property_changes(probe, "_NET_FRAME_EXTENTS");
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = probe;
  e.xclient.message_type = m_state->atom("_NET_REQUEST_FRAME_EXTENTS");
  e.xclient.format = 32;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  const bool answered = eventually([&] { return property_changes(probe, "_NET_FRAME_EXTENTS") > before; });
  destroy(probe);
  return answered;
}

void XClient::focus_pointer_root() {
  XSetInputFocus(m_state->d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(m_state->d, False);
}

void XClient::type(const std::string& key, const std::vector<std::string>& modifiers) {
  Display* d = m_state->d;
  auto code = [&](const std::string& name) { return XKeysymToKeycode(d, XStringToKeysym(name.c_str())); };
  for (const auto& m : modifiers) XTestFakeKeyEvent(d, code(m), True, CurrentTime);
  XTestFakeKeyEvent(d, code(key), True, CurrentTime);
  XTestFakeKeyEvent(d, code(key), False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, code(*it), False, CurrentTime);
  XSync(d, False);
}

void XClient::type_keycode(int keycode) {
  XTestFakeKeyEvent(m_state->d, static_cast<unsigned int>(keycode), True, CurrentTime);
  XTestFakeKeyEvent(m_state->d, static_cast<unsigned int>(keycode), False, CurrentTime);
  XSync(m_state->d, False);
}

void XClient::grab_f8(XWindow w, unsigned int modifiers) {
  Display* d = m_state->d;
  XGrabKey(d, XKeysymToKeycode(d, XStringToKeysym("F8")), modifiers, w, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
}

int XClient::unused_keycode() {
  Display* d = m_state->d;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  int found = 0;
  for (int code = max; code >= min && !found; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[(code - min) * per + i] == NoSymbol;
    if (empty) found = code;
  }
  XFree(syms);
  return found;
}

void XClient::map_key(int keycode, const std::string& key) {
  KeySym sym = XStringToKeysym(key.c_str());
  XChangeKeyboardMapping(m_state->d, keycode, 1, &sym, 1);
  XSync(m_state->d, False);
}

std::vector<std::string> XClient::keys(XWindow w) {
  drain();
  return m_state->keys[w];
}

int XClient::property_changes(XWindow w, const std::string& name) {
  XSync(m_state->d, False);
  drain();
  return m_state->changes[{w, m_state->atom(name)}];
}

}  // namespace testsupport
