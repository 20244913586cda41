#include "app/core_commands.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include "app/clock.hpp"
#include "app/data_dir.hpp"
#include "app/log.hpp"
#include "client/client_dir.hpp"
#include "common/text.hpp"
#include "game/probes.hpp"

namespace app {

namespace {

common::json::Value path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return p->string();
}

std::vector<std::string> parts(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

common::json::Value to_json(const ClientInfo& info) {
  common::json::Value v = common::json::Value::object();
  v["installed"] = info.installed;
  v["path"] = path_or_null(info.path);
  v["managed"] = info.managed;
  v["version"] = info.version ? common::json::Value(*info.version) : common::json::Value(nullptr);
  return v;
}

common::json::Value to_json(const DetectedPaths& paths) {
  common::json::Value v = common::json::Value::object();
  v["client_path"] = path_or_null(paths.client_path);
  v["gta_path"] = path_or_null(paths.gta_path);
  return v;
}

Settings get_settings(AppState& state) {
  std::lock_guard lock(state.settings_lock);
  return clone_settings(state.settings);
}

Result<void> save_settings(AppState& state, const Settings& settings) {
  if (auto w = write_settings(settings); !w) return fail(w.error());
  std::lock_guard lock(state.settings_lock);
  state.settings = clone_settings(settings);
  return {};
}

void logout(AppState& state) {
  {
    std::lock_guard lock(state.session_lock);
    state.session = account::empty_session();
  }
  std::error_code ec;
  std::filesystem::remove(app_dir() / "session.json", ec);
}

account::Session get_session(AppState& state) {
  account::Session copy;
  {
    std::lock_guard lock(state.session_lock);
    copy = account::clone_session(state.session);
  }
  return account::visible_session(copy, now_secs());
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return parts(a) == parts(b); }

Result<void> set_client_dir(AppState& state, std::string_view dir) {
  const std::string trimmed(common::trim(dir));
  const std::filesystem::path wanted(trimmed);
  if (!wanted.is_absolute()) return fail("folder_error: not an absolute path");

  const std::filesystem::path current = client::resolve_client_dir();
  if (client::is_file(current / client::client_exe_name) && !same_path(wanted, current))
    return fail("folder_error: already installed, use Move");

  if (auto w = client::check_folder_writable(wanted); !w) return fail(w.error());

  std::lock_guard lock(state.settings_lock);
  state.settings.client_dir = trimmed;
  if (auto w = write_settings(state.settings); !w) return fail(w.error());
  log_line("client_dir set to " + trimmed);
  return {};
}

ClientInfo client_info(AppState& state) {
  Settings copy = get_settings(state);
  ClientInfo info;
  const std::filesystem::path dir = client::resolve_client_dir();
  if (auto exe = client::find_client_exe(copy.client_path)) {
    info.installed = client::is_file(*exe);
    info.managed = exe->string().starts_with(dir.string());
    info.path = *exe;
  }
  info.version = client::installed_version(dir);
  return info;
}

DetectedPaths detect_paths() {
  DetectedPaths out;
  out.client_path = client::find_candidate_client_exe();
  if (auto gta = game::detect_gta_path()) out.gta_path = std::filesystem::path(*gta);
  return out;
}

}  // namespace app
