#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/session.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// Bodies of the application core's small commands. Each takes what the dispatcher extracted; the
// locks are taken here, briefly, one at a time.
namespace app {

// Reply of `client_info`.
struct ClientInfo {
  bool installed = false;
  std::optional<std::filesystem::path> path;
  bool managed = false;
  std::optional<std::string> version;
};

// Reply of `detect_paths`.
struct DetectedPaths {
  std::optional<std::filesystem::path> client_path;
  std::optional<std::filesystem::path> gta_path;
};

// Paths travel as their text; one that is not UTF-8 makes the reply fail when it is written.
common::json::Value to_json(const ClientInfo& info);
common::json::Value to_json(const DetectedPaths& paths);

Settings get_settings(AppState& state);
// Writes "settings.json" first; only a successful write replaces the held record.
Result<void> save_settings(AppState& state, const Settings& settings);
// Empties the held session and deletes "session.json" (a failed delete is ignored).
void logout(AppState& state);
// What the page may learn of the session: the held one while valid, else the empty session.
account::Session get_session(AppState& state);
// The install folder chosen before the first install.
Result<void> set_client_dir(AppState& state, std::string_view dir);
ClientInfo client_info(AppState& state);
// The usual places of the client executable and of the base game; nothing is stored.
DetectedPaths detect_paths();

// Equal part by part: doubled separators and a separator at the end do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace app
