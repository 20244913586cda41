#pragma once
#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/application.hpp"
#include "platform/folder_tree.hpp"

namespace core {
struct AppState;
}

// Moving the installed client to a folder the player chose. Within one volume the folder is
// renamed and "settings.json" rewritten; when that write fails the folder is renamed back. A
// process killed between the rename and the write cannot be undone: the client then lies whole in
// the new folder while "settings.json" still names the old one, so the next start finds no client
// there and Join installs it afresh into the old folder (the moved copy stays where it went until
// the player moves it back by hand). Across volumes the folder is copied file by file ("move"
// progress events) and the old folder is removed only after "settings.json" names the new one, so
// that an interruption at any moment leaves a whole client where the settings point (or in the old
// folder, settings unchanged). While MGX_CLIENT_DIR names the client folder nothing is moved.
namespace client {

// The free space a copy leaves beyond the client itself.
inline constexpr std::uint64_t move_space_margin = 512ull << 20;

struct MoveOptions {
  // Bytes free on the volume of a folder; none when it cannot be told (the check is skipped).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Tests stop the moving process at known moments: "renamed" right after a rename (with 0),
  // "copied" after each file (with the count so far), "settings_written" and "removing_old" (with
  // 0). Unset in the program.
  std::function<void(std::string_view stage, std::uint64_t count)> checkpoint;
};

MoveOptions default_move_options();

// The command's body: moves the client folder to `destination` (trimmed at both ends) and
// answers the destination as trimmed, or an error text ("move_game_running",
// "folder_error: ...", "folder_not_empty", "disk_full: N", "move_failed: ...", a settings write's:
// after a rename, followed by where the client now is when renaming it back failed too).
asio::awaitable<Result<std::string>> move_client_dir(core::AppHandle app, std::string destination);
asio::awaitable<Result<std::string>> move_client_dir(core::AppHandle app, std::string destination,
                                                     MoveOptions options);

// The copy of a move between volumes, a blocking job: every file below `old_dir` (but downloads
// still in progress, ".mgxpart") copied into `new_dir`, links re-created as links. On a failure
// once copying has begun, `new_dir` is removed again with everything in it.
Result<void> copy_client_tree(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                              const core::AppHandle& app, const MoveOptions& options);

// Appends every file below `folder` (links as themselves, and folders that hold nothing) with the
// size the listing reports. The first unreadable folder or entry ends it with its error.
Result<void> collect_files(const std::filesystem::path& folder, std::vector<platform::TreeEntry>& list);

// Whether the folder holds no entry; the listing's error otherwise.
Result<bool> dir_is_empty(const std::filesystem::path& folder);

// Whether the path itself is a symbolic link (what stands for a junction here); false when it
// cannot be looked at.
bool is_reparse_point(const std::filesystem::path& path);

// Records `folder` as `client_dir` (and its "Marrowgate.exe" as `client_path`) and writes
// "settings.json" under `settings_lock`. The record in memory keeps the new values even when the
// write fails; the write's error is the answer.
Result<void> set_client_dir_setting(core::AppState& state, const std::filesystem::path& folder);

// The start-up switch "--move-test DESTINATION": runs the move once, logs
// `move-test: Ok("...") in 1.2s` (or Err("...")) and asks the application to exit with code 0.
// Start it as a task on the shared runtime with a copy of the handle and the destination text.
asio::awaitable<void> move_test_task(core::AppHandle app, std::string destination);

}  // namespace client
