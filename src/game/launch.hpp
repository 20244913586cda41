#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/application.hpp"
#include "core/session.hpp"
#include "game/guard.hpp"

// The play launch: the signed-in player's identity handed to the client, the client started
// against the game server, the launcher's window minimised and the game left to the guard.
namespace game {

inline constexpr const char* game_progress_name = "game-progress.txt";
inline constexpr const char* launcher_icon_name = "app.ico";

// Reply of `launch_game`.
struct LaunchInfo {
  std::uint32_t pid = 0;             // the process the launcher created
  std::string client;                // the client executable as it was found
  std::vector<std::string> args;     // the client's arguments, in order
};

common::json::Value to_json(const LaunchInfo& info);

// The hand-off record: keys in sorted order, `discord_id` null without a user.
common::json::Value handoff_json(const core::Session& session, const std::string& server, std::uint64_t issued);

// The client's arguments: "-b3258", "+connect", the server, then the words of `extra_args`.
std::vector<std::string> play_arguments(const std::string& server, std::string_view extra_args);

struct LaunchOptions {
  // The launcher's icon file, written to the data folder's "app.ico" when no file is there.
  std::string_view launcher_icon;
  // Starts the thread that runs the guard after the launch; false when none could be started.
  // Empty: a detached std::thread.
  std::function<bool(std::function<void()>)> start_thread;
  GuardTimings guard;
};

// The command `launch_game`. Errors: "not_logged_in", "client_not_found", "client_missing: PATH",
// "spawn_failed: …". It never waits for the client.
Result<LaunchInfo> launch_game(const core::AppHandle& app, const LaunchOptions& options);

}  // namespace game
