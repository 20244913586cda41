#include "app/core_commands.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "core/data_dir.hpp"

namespace app {

core::Settings get_settings(core::AppState& state) {
  std::lock_guard lock(state.settings_lock);
  return core::clone_settings(state.settings);
}

Result<void> save_settings(core::AppState& state, const core::Settings& settings) {
  if (auto w = core::write_settings(settings); !w) return fail(w.error());
  std::lock_guard lock(state.settings_lock);
  state.settings = core::clone_settings(settings);
  return {};
}

void logout(core::AppState& state) {
  {
    std::lock_guard lock(state.session_lock);
    state.session = core::empty_session();
  }
  // The hand-off holds the same token, and the client reads it whenever it starts, also when the
  // player starts it by hand: signed out, neither file may keep it.
  std::error_code ec;
  std::filesystem::remove(core::app_dir() / core::session_file_name, ec);
  std::filesystem::remove(core::app_dir() / core::handoff_file_name, ec);
}

core::Session get_session(core::AppState& state) {
  core::Session copy;
  {
    std::lock_guard lock(state.session_lock);
    copy = core::clone_session(state.session);
  }
  return core::visible_session(copy, core::now_secs());
}

}  // namespace app
