#pragma once
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.hpp"

// The start-up switches that let a tester run the game-window guard and the loading overlay
// and the folder move without a game or a page: "--guard-test NAME", "--move-test FOLDER" and
// "--overlay-test [LANG]".
namespace launcher {

// What the arguments ask for. A switch counts only as a whole argument, exactly as written; its
// value is the next argument, whatever that is; only the first of a repeated switch counts.
struct TestSwitches {
  std::optional<std::string> guard_name;    // lower-cased; none when the switch is missing or last
  std::optional<std::string> move_destination;  // as written; none when the switch is missing or last
  std::optional<std::string> overlay_lang;      // "ka" when the switch is last
};
// `args` are the process's arguments, its own path first. Arguments that are not UTF-8 text are
// passed over as if they were not there.
TestSwitches scan_test_switches(const std::vector<std::string>& args);


// The overlay test's canned client log, one line per step.
inline constexpr std::array<std::string_view, 7> overlay_test_log = {
    "OnConnectionProgress: Requesting server variables...",
    "OnConnectionProgress: Requesting authentication ticket...",
    "OnConnectionProgress: Downloading content manifest (20.39 kB)",
    "OnConnectionProgress: Mounted spawnmanager (4 of 100)",
    "OnConnectionProgress: Verifying lc_loadscreen (69 of 100 - 4.06/19.62 MiB)",
    "OnConnectionProgress: Mounted lc_hud (97 of 100)",
    "LoadScreenFuncs::OnEnd: Instrumented function",
};

struct OverlayTestTimings {
  std::chrono::milliseconds first_line{2000};  // after the follower has started
  std::chrono::milliseconds between{1500};     // after each line
  // Runs first on the test's thread: a test that drives the program holds the whole test back
  // until it is ready to watch. Empty: nothing is waited for.
  std::function<void()> before_start;
};

// Starts what the switches ask for, guard first, then the move, then the overlay, and waits for
// none of it. A thread it cannot create ends the program (launcher/fatal.hpp).
void start_test_switches(const core::AppHandle& app, const TestSwitches& switches,
                         const OverlayTestTimings& overlay_timings = {});

// The test folder: "mgx-overlay-test" in the temporary folder.
std::filesystem::path overlay_test_folder();

// The overlay test's thread: makes the test folder a folder of this user only (as
// `platform::ensure_private_folder` does) and empties it, starts the follower on it in a thread of
// its own, then writes the canned log into "CitizenFX_log_test.log" there one line more at a
// time (the whole file each time). When the name is held by a link or by a folder of another
// user, nothing is started or written. Every other file failure is passed over.
void overlay_test_thread(core::AppHandle app, std::string lang, const OverlayTestTimings& timings = {});
// The same with the caller's timings and follower start (tests).
void overlay_test_thread(core::AppHandle app, std::string lang, const OverlayTestTimings& timings,
                         const std::function<void(core::AppHandle, std::filesystem::path, std::string)>& start_follower);

}  // namespace launcher
