#include "client/move.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "client/client_dir.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/log.hpp"
#include "core/page_errors.hpp"
#include "core/process_probes.hpp"
#include "core/progress.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "platform/confined_files.hpp"
#include "platform/disk.hpp"
#include "platform/folder_tree.hpp"

namespace client {

namespace fs = std::filesystem;
namespace page_error = core::page_error;

namespace {

// The form in which two folders are compared: the path text without trailing "/". Linux names are
// case-sensitive, so no letter case is folded (that would call two folders one).
std::string comparison_form(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text == "/") return {};
  return std::string(text);
}

bool inside(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// The same test on the folders as the system resolves them (links, "..", doubled "/"): a
// destination that lies inside the client folder only through another spelling would otherwise be
// copied into the folder that is removed afterwards.
bool nested_when_resolved(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  fs::path ra = fs::weakly_canonical(a, ec1);
  fs::path rb = fs::weakly_canonical(b, ec2);
  if (ec1 || ec2) return false;
  std::string fa = comparison_form(ra.native());
  std::string fb = comparison_form(rb.native());
  return inside(fa, fb) || inside(fb, fa);
}

void emit_done(const core::AppHandle& app) {
  core::emit_client_progress(app, core::ClientProgress{"move_done", 1, 1, 0, 0});
}

void checkpoint(const MoveOptions& options, std::string_view stage) {
  if (options.checkpoint) options.checkpoint(stage, 0);
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The client folder's record as it was before the move wrote the new one.
struct FolderRecord {
  std::string client_dir;
  std::string client_path;
};

FolderRecord folder_record(core::AppState& state) {
  std::lock_guard lock(state.settings_lock);
  return {state.settings.client_dir, state.settings.client_path};
}

// A rename already moved the client but "settings.json" could not be made to name the new folder:
// left so, the next start would look in the old folder, find nothing and install the client all
// over again. So the folder goes back and the error stands; only when that fails too does the
// client stay in the new folder, and the reply says where.
Result<std::string> undo_rename(core::AppState& state, const fs::path& old_dir, const fs::path& new_dir,
                                const std::string& new_text, const FolderRecord& before, const std::string& error) {
  if (auto back = platform::rename_file(new_dir, old_dir); !back) {
    core::log_line("move_client: settings not written (" + error + "), renaming back failed (" + back.error() +
                   "): the client is in " + new_text);
    return fail(error + "; the client is now in " + new_text + " (renaming it back failed: " + back.error() + ")");
  }
  {
    std::lock_guard lock(state.settings_lock);
    if (state.settings.client_dir == new_text) {
      state.settings.client_dir = before.client_dir;
      state.settings.client_path = before.client_path;
    }
  }
  core::log_line("move_client: settings not written (" + error + "), folder renamed back");
  return fail(error);
}

asio::awaitable<Result<std::string>> installed_move(core::AppHandle app, fs::path old_dir, fs::path new_dir,
                                                    std::string old_text, std::string reply, MoveOptions options) {
  core::AppState& state = app->state();
  core::log_line("move_client: " + old_text + " -> " + reply);
  const bool old_is_link = is_reparse_point(old_dir);
  if (!old_is_link) {
    std::error_code ec;
    fs::create_directories(new_dir.parent_path(), ec);
    (void)platform::remove_empty_folder(new_dir);
    const FolderRecord before = folder_record(state);
    if (platform::rename_file(old_dir, new_dir)) {
      checkpoint(options, "renamed");
      if (auto r = set_client_dir_setting(state, fs::path(reply)); !r)
        co_return undo_rename(state, old_dir, new_dir, reply, before, r.error());
      emit_done(app);
      core::log_line("move_client: renamed (same disk)");
      co_return reply;
    }
  }

  auto job = [old_dir, new_dir, app, options]() { return copy_client_tree(old_dir, new_dir, app, options); };
  auto copying = common::Runtime::shared().run_blocking(std::move(job));
  auto copied = co_await std::move(copying);
  if (!copied) co_return fail(copied.error());

  if (auto r = set_client_dir_setting(state, fs::path(reply)); !r) co_return fail(r.error());
  checkpoint(options, "settings_written");

  checkpoint(options, "removing_old");
  if (old_is_link) {
    // Only the link goes; the folder it leads to is not the client folder's to remove.
    (void)platform::remove_file(old_dir);
  } else if (auto r = platform::remove_tree(old_dir); !r) {
    core::log_line("move_client: old folder not fully removed: " + r.error());
  }
  emit_done(app);
  core::log_line("move_client: copied + old removed");
  co_return reply;
}

}  // namespace

MoveOptions default_move_options() {
  MoveOptions o;
  o.free_space = [](const fs::path& p) { return platform::free_disk_space(p); };
  return o;
}

asio::awaitable<Result<std::string>> move_client_dir(core::AppHandle app, std::string destination) {
  auto moving = move_client_dir(std::move(app), std::move(destination), default_move_options());
  co_return co_await std::move(moving);
}

asio::awaitable<Result<std::string>> move_client_dir(core::AppHandle app, std::string destination,
                                                     MoveOptions options) {
  if (core::game_process_running() || core::client_process_running()) co_return page_error::failure(page_error::move_game_running);
  // The override would go on naming the old folder, which the move empties: nothing would find
  // the client afterwards.
  if (auto fixed = client_dir_override(); fixed && !common::trim(*fixed).empty())
    co_return page_error::failure(page_error::folder_error, std::string("the client folder is fixed by ") + client_dir_env);

  const fs::path old_dir = resolve_client_dir();
  const std::string new_text(common::trim(destination));
  if (!new_text.starts_with('/')) co_return page_error::failure(page_error::folder_error, "not an absolute path");

  const std::string old_form = comparison_form(old_dir.native());
  const std::string new_form = comparison_form(new_text);
  if (old_form == new_form) co_return new_text;
  if (inside(new_form, old_form) || inside(old_form, new_form) || nested_when_resolved(old_dir, new_text))
    co_return page_error::failure(page_error::folder_error, "the new folder is inside the old one");

  // Work on the folders without their trailing "/", so that joined names come out plain.
  const fs::path new_dir = new_form.empty() ? fs::path("/") : fs::path(new_form);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(new_dir, ec))) {
    if (auto empty = dir_is_empty(new_dir); empty && !*empty) co_return page_error::failure(page_error::folder_not_empty);
  }

  if (is_file(old_dir / client_exe_name)) {
    const fs::path old_plain = old_form.empty() ? fs::path("/") : fs::path(old_form);
    auto moving = installed_move(app, old_plain, new_dir, old_dir.string(), new_text, std::move(options));
    co_return co_await std::move(moving);
  }

  if (auto r = check_folder_writable(new_dir); !r) co_return fail(r.error());
  if (auto r = set_client_dir_setting(app->state(), fs::path(new_text)); !r) co_return fail(r.error());
  co_return new_text;
}

Result<void> set_client_dir_setting(core::AppState& state, const fs::path& folder) {
  std::lock_guard lock(state.settings_lock);
  state.settings.client_dir = folder.string();
  state.settings.client_path = (folder / client_exe_name).string();
  return core::write_settings(state.settings);
}

asio::awaitable<void> move_test_task(core::AppHandle app, std::string destination) {
  const auto start = std::chrono::steady_clock::now();
  auto moving = move_client_dir(app, std::move(destination));
  auto result = co_await std::move(moving);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", secs);
  std::string outcome = result ? "Ok(" + in_quotes(*result) + ")" : "Err(" + in_quotes(result.error()) + ")";
  core::log_line("move-test: " + outcome + " in " + seconds + "s");
  app->exit(0);
}

}  // namespace client
