#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/application.hpp"

// The restart-flag watcher: while "restart.flag" in the data folder is fresh and the game has gone,
// the launcher's window comes forward and the page hears once a second how long the wait has
// lasted ("game-restart"); once the game has been back long enough the flag is cleared and the
// window goes down again.
namespace game {

// The payload of "game-restart".
struct RestartNotice {
  bool on = false;
  std::uint64_t secs = 0;  // whole seconds since the wait began; 0 when `on` is false
};
std::string to_json(const RestartNotice& notice);

// Emits "game-restart" with {on, secs} to every page.
void emit_game_restart(const core::AppHandle& app, bool on, std::uint64_t secs);

// How long the watcher waits; the defaults are the program's, tests shorten them.
struct RestartTimings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds back_for{12000};  // the game must have been back this long
  std::chrono::milliseconds stale_after{900000};  // an older flag is left over: deleted
};

// The watcher's state between ticks. One tick reads the flag and asks whether the game runs.
class RestartWatcher {
 public:
  struct Now {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point system;
  };
  static Now now();

  RestartWatcher(core::AppHandle app, std::filesystem::path flag, RestartTimings timings,
                 std::function<bool()> game_running, Now start);

  void tick(Now now);
  bool reporting() const { return m_reporting; }

 private:
  // The flag's last-write time; none when there is no flag. Only a file counts (a link to one
  // included): a folder or a device under the name is no flag.
  std::optional<std::chrono::system_clock::time_point> flag_time() const;
  void end_wait_quietly();

  core::AppHandle m_app;
  std::filesystem::path m_flag;
  RestartTimings m_timings;
  std::function<bool()> m_game_running;
  bool m_reporting = false;
  std::chrono::steady_clock::time_point m_wait_start;
  std::optional<std::chrono::steady_clock::time_point> m_back_since;
};

// The watcher's thread body, started once by the set-up hook: one tick per second on the data
// folder's "restart.flag" for the rest of the process's life. Nothing that goes wrong in a tick
// ends it.
[[noreturn]] void restart_watch(core::AppHandle app, const RestartTimings& timings = {});
// The same loop on a flag of the caller's, its own timings and game test, until `stop` holds.
void restart_watch(core::AppHandle app, const std::filesystem::path& flag, const RestartTimings& timings,
                   std::function<bool()> game_running, const std::atomic<bool>& stop);

}  // namespace game
