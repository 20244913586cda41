#include "client/location.hpp"

#include <mutex>
#include <vector>

#include "app/core_commands.hpp"
#include "client/client_dir.hpp"
#include "common/text.hpp"
#include "core/log.hpp"
#include "core/page_errors.hpp"
#include "core/settings.hpp"

namespace client {

namespace page_error = core::page_error;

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

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return parts(a) == parts(b); }

Result<void> set_client_dir(core::AppState& state, std::string_view dir) {
  const std::string trimmed(common::trim(dir));
  const std::filesystem::path wanted(trimmed);
  if (!wanted.is_absolute()) return page_error::failure(page_error::folder_error, "not an absolute path");

  const std::filesystem::path current = resolve_client_dir();
  if (is_file(current / client_exe_name) && !same_path(wanted, current))
    return page_error::failure(page_error::folder_error, "already installed, use Move");

  if (auto w = check_folder_writable(wanted); !w) return fail(w.error());

  std::lock_guard lock(state.settings_lock);
  state.settings.client_dir = trimmed;
  if (auto w = core::write_settings(state.settings); !w) return fail(w.error());
  core::log_line("client_dir set to " + trimmed);
  return {};
}

ClientInfo client_info(core::AppState& state) {
  const core::Settings copy = app::get_settings(state);
  ClientInfo info;
  const std::filesystem::path dir = resolve_client_dir();
  if (auto exe = find_client_exe(copy.client_path)) {
    info.installed = is_file(*exe);
    info.managed = exe->string().starts_with(dir.string());
    info.path = *exe;
  }
  info.version = installed_version(dir);
  return info;
}

}  // namespace client
