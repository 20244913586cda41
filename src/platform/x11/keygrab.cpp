#include <X11/keysym.h>

#include <algorithm>

#include "platform/x11/xlib.hpp"

namespace platform::x11 {
namespace {

// Each error answers the request with its serial; a grab is held unless its request failed.
bool failed(const std::vector<XError>& errors, unsigned long serial) {
  return std::any_of(errors.begin(), errors.end(), [&](const XError& e) { return e.serial == serial; });
}

bool window_gone(const std::vector<XError>& errors) {
  return std::any_of(errors.begin(), errors.end(), [](const XError& e) { return e.code == BadWindow; });
}

}  // namespace

void Connection::Impl::refresh_f8_keycodes() {
  f8_keycodes.clear();
  int min = 0, max = 0;
  XDisplayKeycodes(dpy(), &min, &max);
  int per = 0;
  XPtr<KeySym> syms(XGetKeyboardMapping(dpy(), static_cast<KeyCode>(min), max - min + 1, &per));
  if (!syms) return;
  for (int code = min; code <= max; ++code)
    for (int level = 0; level < per; ++level)
      if (syms.get()[(code - min) * per + level] == XK_F8) {
        f8_keycodes.push_back(static_cast<KeyCode>(code));
        break;
      }
}

bool Connection::block_f8(Window w) {
  auto& x = *m_impl;
  ::Display* d = x.dpy();
  // A grab on the window itself rather than on the root: the server applies it only while the
  // focus is inside the window, so no press can slip through between a focus change and our
  // reaction to it. Keys go to us (owner_events off) and `wait` drops them.
  std::vector<std::pair<unsigned long, KeyCode>> sent;
  for (KeyCode code : x.f8_keycodes) {
    sent.emplace_back(NextRequest(d), code);
    XGrabKey(d, code, AnyModifier, w, False, GrabModeAsync, GrabModeAsync);
  }
  if (sent.empty()) return false;
  XSync(d, False);
  auto errors = x.take_errors(sent.front().first);
  if (window_gone(errors)) return false;

  std::vector<KeyCode> held;
  for (auto [serial, code] : sent) {
    if (!failed(errors, serial)) {
      held.push_back(code);
      continue;
    }
    // Another client holds F8 on this window with some modifiers, which fails the whole
    // any-modifier request: take every other combination of the eight modifiers one by one.
    constexpr unsigned int combinations = 256;
    unsigned long first = NextRequest(d);
    for (unsigned int mods = 0; mods < combinations; ++mods)
      XGrabKey(d, code, mods, w, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    auto refused = x.take_errors(first);
    if (window_gone(refused)) return false;
    if (refused.size() < combinations) held.push_back(code);
  }
  if (held.empty()) return false;
  x.f8_grabs[w] = std::move(held);
  return true;
}

void Connection::unblock_f8(Window w) {
  auto& x = *m_impl;
  auto it = x.f8_grabs.find(w);
  const std::vector<KeyCode> codes = it != x.f8_grabs.end() ? it->second : x.f8_keycodes;
  if (it != x.f8_grabs.end()) x.f8_grabs.erase(it);
  // Any-modifier ungrabs also undo the one-by-one grabs.
  for (KeyCode code : codes) XUngrabKey(x.dpy(), code, AnyModifier, w);
  sync();
}

}  // namespace platform::x11
