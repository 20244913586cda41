#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/application.hpp"

// The loading overlay: a full-screen window over everything that shows how far the client's
// connection to the game server has come, driven by the lines the client appends to its log.
namespace game {

// The payload of "stage": {"key": ..., "pct": ...} (keys sorted).
struct OverlayStage {
  std::string key;
  int pct = -1;
};
std::string to_json(const OverlayStage& stage);

// The overlay window: label "overlay" on "overlay.html?lang=" + the language, borderless, full
// screen on its monitor, above every other window, not in the task bar, focused.
core::WindowSpec overlay_window_spec(std::string_view lang);
// Builds the overlay window on the main thread; the future carries the outcome.
std::future<Result<void>> open_overlay_window(const core::AppHandle& app, std::string_view lang);
// Emits "stage" {key, pct} to every page while the overlay window exists; nothing otherwise.
void emit_stage(const core::AppHandle& app, std::string_view key, int pct);
// Closes the overlay window when there is one.
void close_overlay(const core::AppHandle& app);

// How long the follower waits; the defaults are the program's, tests shorten them.
struct FollowerTimings {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds overlay_wait{10000};   // for the overlay window to be built
  std::chrono::milliseconds log_age{2000};         // a log may be this much older than the start
  std::chrono::milliseconds client_check{3000};    // between looks for a running client
  std::chrono::milliseconds client_grace{20000};   // before a missing client ends it
  std::chrono::milliseconds log_wait{45000};       // for a log file to appear
  std::chrono::milliseconds overall{360000};
  std::chrono::milliseconds world_shown{1500};     // "world" 100 stays this long before the close
  // At most this much of the log is read per tick; a longer addition is read over the next
  // ticks, each piece split into lines as if the client had written no more yet.
  std::size_t read_limit = 1 << 20;
};

// The follower's thread body: opens the overlay, waits for the newest client log in `folder`
// ("CitizenFX_log_*", created at most 2 s before the start), turns what the client appends into
// "stage" events and closes the overlay when the connection is done, failed or took too long, or
// when the client has gone. Ends without closing when the overlay was dismissed.
void follow_game_log(core::AppHandle app, std::filesystem::path folder, std::string lang);
void follow_game_log(core::AppHandle app, std::filesystem::path folder, std::string lang, const FollowerTimings& timings,
                     std::function<bool()> client_running);

// Among the entries of `folder` whose name is UTF-8 text beginning "CitizenFX_log_" and whose
// creation time is at or after `oldest`, the one created last (the first listed of equals).
std::optional<std::filesystem::path> newest_client_log(const std::filesystem::path& folder,
                                                      std::chrono::system_clock::time_point oldest);

}  // namespace game
