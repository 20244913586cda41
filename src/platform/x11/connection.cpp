#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/x11/xlib.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XRes.h>

namespace platform::x11 {
namespace {

// Xlib reports protocol errors through one process-wide handler, and its default handler ends the
// program. Other programs' windows vanish whenever they like, and a grab can be refused, so every
// connection of ours has its errors collected instead; errors of connections that are not ours
// (the GTK one) go to whoever handled them before.
struct ErrorRegistry {
  std::mutex mutex;
  std::vector<std::pair<::Display*, std::vector<XError>*>> connections;
  XErrorHandler previous = nullptr;
};

ErrorRegistry& registry() {
  static ErrorRegistry r;
  return r;
}

// Enough for every error of one grab pass; older ones are of no further use.
constexpr std::size_t kept_errors = 4096;

int on_error(::Display* d, XErrorEvent* e) {
  auto& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    for (auto& [dpy, errors] : r.connections) {
      if (dpy != d) continue;
      if (errors->size() >= kept_errors) errors->erase(errors->begin(), errors->begin() + kept_errors / 2);
      errors->push_back({e->serial, e->error_code});
      return 0;
    }
    previous = r.previous;
  }
  return previous ? previous(d, e) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each thread of ours has a connection of its own, but Xlib keeps process-wide state (this
    // handler among it) that must be locked.
    XInitThreads();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.previous = XSetErrorHandler(on_error);
  });
}

}  // namespace

void Connection::Impl::register_errors() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.connections.emplace_back(dpy(), &m_errors);
}

Connection::Impl::~Impl() {
  if (!display) return;
  // Errors of requests still in flight must reach our handler, not the previous one, so wait for
  // them before the connection leaves the registry.
  XSync(dpy(), True);
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.connections, [&](const auto& c) { return c.first == dpy(); });
  }
  display.reset();
}

std::vector<XError> Connection::Impl::take_errors(unsigned long first) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<XError> out;
  for (const auto& e : m_errors)
    if (e.serial >= first) out.push_back(e);
  m_errors.clear();
  return out;
}

std::optional<Property> Connection::Impl::read(::Window w, Atom property, long max_units) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(dpy(), w, property, 0, max_units, False, AnyPropertyType, &type, &format, &count,
                              &after, &data);
  XPtr<unsigned char> hold(data);
  if (rc != Success || type == None) return std::nullopt;
  Property p;
  p.type = type;
  p.format = format;
  if (format == 8 && data) {
    p.bytes.assign(reinterpret_cast<const char*>(data), count);
  } else if (format == 32 && data) {
    // Xlib hands format-32 items over as longs, sign-extended on 64-bit systems.
    const long* items = reinterpret_cast<const long*>(data);
    p.items.reserve(count);
    for (unsigned long i = 0; i < count; ++i)
      p.items.push_back(static_cast<std::uint32_t>(static_cast<unsigned long>(items[i]) & 0xffffffffUL));
  }
  return p;
}

std::optional<unsigned long> Connection::Impl::units(::Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(dpy(), w, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
  XPtr<unsigned char> hold(data);
  if (rc != Success || type == None) return std::nullopt;
  return after / 4;
}

bool Connection::Impl::ewmh_manager() {
  // A manager that has gone may leave its root properties behind; its check window goes with it.
  auto check = read(root, atoms.net_supporting_wm_check, 1);
  if (!check || check->format != 32 || check->items.empty() || check->items[0] == 0) return false;
  ::Window w = check->items[0];
  auto self = read(w, atoms.net_supporting_wm_check, 1);
  return self && self->format == 32 && !self->items.empty() && self->items[0] == w;
}

std::optional<::Window> Connection::Impl::wm_state_descendant(::Window w) {
  // Managers put the client at most a few levels below their frame; the bound keeps a pass cheap
  // on programs with deep trees of their own.
  constexpr int max_depth = 4;
  std::vector<::Window> level = {w};
  for (int depth = 0; depth <= max_depth && !level.empty(); ++depth) {
    std::vector<::Window> next;
    for (::Window candidate : level) {
      if (units(candidate, atoms.wm_state)) return candidate;
      ::Window root_ret = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy(), candidate, &root_ret, &parent, &children, &n)) continue;
      XPtr<::Window> hold(children);
      next.insert(next.end(), children, children + n);
    }
    level = std::move(next);
  }
  return std::nullopt;
}

Result<Connection> Connection::open() {
  install_error_handler();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("DISPLAY is not set");
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return fail(std::string("cannot open display \"") + name + "\"");

  auto impl = std::make_unique<Impl>();
  impl->display = std::move(display);
  impl->register_errors();
  ::Display* d = impl->dpy();
  impl->root = DefaultRootWindow(d);

  const char* names[] = {"UTF8_STRING",       "_NET_WM_NAME",      "_NET_WM_ICON",
                         "_NET_WM_PID",       "_NET_CLIENT_LIST",  "_NET_ACTIVE_WINDOW",
                         "_NET_SUPPORTING_WM_CHECK", "WM_STATE"};
  Atom values[std::size(names)] = {};
  XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, values);
  impl->atoms = {values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};

  int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &xkb_opcode, &impl->xkb_event_base, &xkb_error, &xkb_major, &xkb_minor) == False)
    impl->xkb_event_base = -1;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  {
    // The extension's library sets up its process-wide record on first use without a lock: two
    // threads opening connections at once would each make one and lose the other.
    static std::mutex xres_setup;
    std::lock_guard lock(xres_setup);
    // Client ids (which hold the process) came with version 1.2 of the extension.
    impl->has_xres = XResQueryExtension(d, &event_base, &error_base) && XResQueryVersion(d, &major, &minor) &&
                     (major > 1 || (major == 1 && minor >= 2));
  }
  impl->refresh_f8_keycodes();
  return Connection(std::move(impl));
}

Connection::Connection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

void Connection::watch_changes() {
  auto& x = *m_impl;
  XSelectInput(x.dpy(), x.root, SubstructureNotifyMask | PropertyChangeMask);
  // A client that speaks XKB (Xlib does by itself) gets no core MappingNotify unless it asks for
  // XKB's map notices; Xlib then passes one on.
  constexpr unsigned int notices = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
  x.has_xkb = XkbSelectEvents(x.dpy(), XkbUseCoreKbd, notices, notices);
  XFlush(x.dpy());
}

void Connection::sync() {
  XSync(m_impl->dpy(), False);
  (void)m_impl->take_errors(0);
}

Changes Connection::wait(std::chrono::milliseconds limit) {
  auto& x = *m_impl;
  Changes changes;
  auto drain = [&] {
    while (XPending(x.dpy()) > 0) {
      XEvent e;
      XNextEvent(x.dpy(), &e);
      switch (e.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&e.xmapping);
          if (e.xmapping.request == MappingKeyboard) {
            x.refresh_f8_keycodes();
            changes.keyboard = true;
          }
          break;
        case CreateNotify:
        case DestroyNotify:
        case MapNotify:
        case UnmapNotify:
        case ReparentNotify:
          changes.windows = true;
          break;
        case PropertyNotify:
          if (e.xproperty.atom == x.atoms.net_client_list || e.xproperty.atom == x.atoms.net_supporting_wm_check)
            changes.windows = true;
          break;
        default:
          // A new keyboard (another layout loaded) may put F8 elsewhere without a core notice.
          if (x.has_xkb && e.type == x.xkb_event_base) {
            auto& xkb = reinterpret_cast<XkbEvent&>(e);
            if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
              x.refresh_f8_keycodes();
              changes.keyboard = true;
            }
          }
          // Anything else, the key events that a grab of ours took among it, is dropped: dropping
          // those is the point of the grab.
          break;
      }
    }
  };
  XFlush(x.dpy());
  drain();
  if (!changes.windows && !changes.keyboard && limit.count() > 0) {
    pollfd p{ConnectionNumber(x.dpy()), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    drain();
  }
  (void)x.take_errors(0);
  return changes;
}

}  // namespace platform::x11
