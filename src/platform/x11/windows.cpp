#include <X11/Xutil.h>

#include "platform/x11/xlib.hpp"

#include <X11/extensions/XRes.h>

namespace platform::x11 {
namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Well-formed UTF-8 passes unchanged; every byte that starts no valid sequence becomes U+FFFD.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    if (ok) ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
                 !(cp >= 0xd800 && cp <= 0xdfff) && cp <= 0x10ffff;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      append_utf8(out, 0xfffd);
      ++i;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (char c : s) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// The text in Latin-1 when every character has a place there (WM_NAME's own STRING type).
std::optional<std::string> utf8_to_latin1(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if ((b == 0xc2 || b == 0xc3) && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xc0) == 0x80) {
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3f));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::vector<Window> Connection::client_windows() {
  auto& x = *m_impl;
  if (x.ewmh_manager())
    if (auto list = x.read(x.root, x.atoms.net_client_list); list && list->format == 32)
      return std::vector<Window>(list->items.begin(), list->items.end());

  std::vector<Window> out;
  ::Window root_ret = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x.dpy(), x.root, &root_ret, &parent, &children, &n)) return out;
  XPtr<::Window> hold(children);
  for (unsigned int i = 0; i < n; ++i) out.push_back(x.wm_state_descendant(children[i]).value_or(children[i]));
  return out;
}

bool Connection::viewable(Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(m_impl->dpy(), w, &a) && a.map_state == IsViewable;
}

bool Connection::owned(Window w) { return m_impl->units(w, XA_WM_TRANSIENT_FOR).has_value(); }

std::optional<int> Connection::window_pid(Window w) {
  auto& x = *m_impl;
  if (auto pid = x.read(w, x.atoms.net_wm_pid, 1); pid && pid->format == 32 && !pid->items.empty()) {
    auto value = pid->items[0];
    if (value > 0 && value <= 0x7fffffffU) return static_cast<int>(value);
  }
  // The server answers for the client that an id belongs to even after the window has gone.
  XWindowAttributes a;
  if (!x.has_xres || !XGetWindowAttributes(x.dpy(), w, &a)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(x.dpy(), 1, &spec, &count, &ids) != Success) return std::nullopt;
  auto release = [count](XResClientIdValue* v) { XResClientIdsDestroy(count, v); };
  std::unique_ptr<XResClientIdValue, decltype(release)> hold(ids, release);
  for (long i = 0; i < count; ++i)
    if (pid_t pid = XResGetClientPid(&ids[i]); pid > 0) return static_cast<int>(pid);
  return std::nullopt;
}

std::string Connection::title(Window w) {
  auto& x = *m_impl;
  if (auto p = x.read(w, x.atoms.net_wm_name); p && p->format == 8 && p->type == x.atoms.utf8_string)
    return repair_utf8(p->bytes);
  auto p = x.read(w, XA_WM_NAME);
  if (!p || p->format != 8) return {};
  if (p->type == x.atoms.utf8_string) return repair_utf8(p->bytes);
  if (p->type != XA_STRING) {
    // Compound text and the like: let Xlib convert it when it can.
    XTextProperty tp{reinterpret_cast<unsigned char*>(p->bytes.data()), p->type, 8, p->bytes.size()};
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(x.dpy(), &tp, &list, &count) >= Success && list) {
      std::string out;
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
      return repair_utf8(out);
    }
  }
  return latin1_to_utf8(p->bytes);
}

void Connection::set_title(Window w, std::string_view text) {
  auto& x = *m_impl;
  auto put = [&](Atom property, Atom type, const std::string& bytes) {
    auto now = x.read(w, property);
    if (now && now->type == type && now->format == 8 && now->bytes == bytes) return;
    XChangeProperty(x.dpy(), w, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  };
  std::string utf8(text);
  put(x.atoms.net_wm_name, x.atoms.utf8_string, utf8);
  if (auto latin1 = utf8_to_latin1(text))
    put(XA_WM_NAME, XA_STRING, *latin1);
  else
    put(XA_WM_NAME, x.atoms.utf8_string, utf8);
  XFlush(x.dpy());
}

std::optional<Icon> Connection::icon(Window w) {
  auto& x = *m_impl;
  auto p = x.read(w, x.atoms.net_wm_icon);
  if (!p || p->format != 32 || p->type != XA_CARDINAL) return std::nullopt;
  return Icon{std::move(p->items)};
}

void Connection::set_icon(Window w, const Icon& icon) {
  auto& x = *m_impl;
  if (icon.data.empty()) return;
  // Read back only when the sizes agree: the whole property is large.
  if (auto n = x.units(w, x.atoms.net_wm_icon); n && *n == icon.data.size())
    if (auto now = this->icon(w); now && *now == icon) return;
  std::vector<long> items(icon.data.begin(), icon.data.end());
  XChangeProperty(x.dpy(), w, x.atoms.net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  XFlush(x.dpy());
}

Window Connection::foreground() {
  auto& x = *m_impl;
  if (x.ewmh_manager())
    if (auto active = x.read(x.root, x.atoms.net_active_window, 1); active && active->format == 32)
      return active->items.empty() ? 0 : active->items[0];

  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.dpy(), &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == x.root) return 0;
  // The focus may sit in a child: climb to the root's child, then down to its client window.
  ::Window top = focus;
  for (;;) {
    ::Window root_ret = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x.dpy(), top, &root_ret, &parent, &children, &n)) return 0;
    XPtr<::Window> hold(children);
    if (parent == x.root || parent == 0) break;
    top = parent;
  }
  return x.wm_state_descendant(top).value_or(top);
}

}  // namespace platform::x11
