#pragma once
// An X server of its own for one test (Xvfb on a free display number), optionally with a window
// manager that keeps the EWMH root properties (openbox).
#include <optional>
#include <string>

#include "platform/processes.hpp"

namespace testsupport {

enum class WindowManager { none, openbox };

inline const char* to_string(WindowManager wm) { return wm == WindowManager::openbox ? "openbox" : "none"; }

class XServer {
 public:
  explicit XServer(WindowManager wm = WindowManager::none);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The server runs (and the window manager, when one was asked for, manages the screen).
  bool ok() const { return m_child.has_value() && m_error.empty(); }
  const std::string& error() const { return m_error; }
  const std::string& display() const { return m_display; }

 private:
  void start_openbox();

  std::string m_display;
  std::string m_error;
  std::optional<platform::ChildProcess> m_child;
  std::optional<platform::ChildProcess> m_wm;
};

}  // namespace testsupport
