#pragma once
#include <mutex>

#include "core/session.hpp"
#include "core/settings.hpp"

namespace core {

// The one managed state of the process. Each lock is held only to copy, replace or change its
// record (and, for settings, across the write of "settings.json"); never two at once, never
// across a network request, a timer or a process wait.
struct AppState {
  std::mutex settings_lock;
  Settings settings;
  std::mutex session_lock;
  core::Session session;
};

}  // namespace core
