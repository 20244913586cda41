#include "game/launch.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/core_commands.hpp"
#include "app/server_status.hpp"
#include "client/client_dir.hpp"
#include "common/text.hpp"
#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/page_errors.hpp"
#include "core/state.hpp"
#include "game/client_start.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"

namespace game {

namespace fs = std::filesystem;

common::json::Value to_json(const LaunchInfo& info) {
  common::json::Value v = common::json::Value::object();
  v["pid"] = info.pid;
  v["client"] = info.client;
  v["args"] = info.args;
  return v;
}

common::json::Value handoff_json(const core::Session& session, const std::string& server, std::uint64_t issued) {
  common::json::Value v = common::json::Value::object();
  v["discord_id"] = session.user ? common::json::Value(session.user->id) : common::json::Value(nullptr);
  v["issued"] = issued;
  v["server"] = server;
  v["token"] = session.access_token;
  return v;
}

std::vector<std::string> play_arguments(const std::string& server, std::string_view extra_args) {
  std::vector<std::string> args = {"-b" + std::string(game_build), "+connect", server};
  for (auto& word : common::split_white_space(extra_args)) args.push_back(std::move(word));
  return args;
}

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::is_regular_file(st);
}

// The hand-off carries the session's secret: readable by the owner alone, whatever was there.
void write_handoff(const core::Session& session) {
  auto text = common::json::pretty(handoff_json(session, app::server_address(), core::now_secs()));
  if (!text) return;
  (void)platform::write_file_atomic(core::app_dir() / core::handoff_file_name, *text, platform::owner_only_file_mode);
}

void make_log_folder(const fs::path& client_dir) {
  fs::path logs = is_file(client_dir / "CoreRT.dll") ? client_dir / "logs" : client_dir / "Marrowgate.app" / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
}

bool start_watcher(const LaunchOptions& options, fs::path icon) {
  std::function<void()> body = [icon = std::move(icon), timings = options.guard] { launch_watcher(icon, timings); };
  if (options.start_thread) return options.start_thread(std::move(body));
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

Result<LaunchInfo> launch_game(const core::AppHandle& app, const LaunchOptions& options) {
  const core::Settings settings = app::get_settings(app->state());
  core::Session session;
  {
    std::lock_guard lock(app->state().session_lock);
    session = core::clone_session(app->state().session);
  }
  if (session.access_token.empty()) return core::page_error::failure(core::page_error::not_logged_in);
  auto exe = client::find_client_exe(settings.client_path);
  if (!exe) return core::page_error::failure(core::page_error::client_not_found);
  if (!is_file(*exe)) return core::page_error::failure(core::page_error::client_missing, exe->string());

  write_handoff(session);
  const fs::path folder = client_folder_of(*exe);
  write_citizenfx_ini(folder, settings.gta_path, path_form_for(*exe));
  make_log_folder(folder);

  const fs::path data = core::app_dir();
  auto args = play_arguments(app::server_address(), settings.extra_args);
  auto child = platform::spawn(client_spawn_options(*exe, args, data / game_progress_name));
  if (!child) return core::page_error::failure(core::page_error::spawn_failed, child.error());

  if (app->has_window("main")) app->minimize("main");
  const fs::path icon = data / launcher_icon_name;
  if (!is_file(icon)) (void)platform::write_file_atomic(icon, options.launcher_icon);
  if (!start_watcher(options, icon))
    core::log_line("play launch: no thread could be started for the game-window guard; the game runs unguarded");

  LaunchInfo info;
  info.pid = static_cast<std::uint32_t>(child->pid());
  info.client = exe->string();
  info.args = std::move(args);
  // Dropping the child keeps no handle on it: it is reaped in the background when it ends.
  return info;
}

}  // namespace game
