#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/x11/connection.hpp"

// The game-window guard: while the game runs, its windows carry the launcher's title and icon and
// F8 never reaches them. One guard runs at a time in the whole process.
namespace game {

// A guard runs: claimed by exchanging true in, released by storing false.
extern std::atomic<bool> guard_active;
// The last visible, unowned top-level window of a process whose name contains "gameprocess" or
// "gtaprocess" that a pass found; never cleared.
extern std::atomic<platform::x11::Window> game_window;
// The launcher's icon, loaded when a guard starts with an icon file; none when loading failed.
extern std::atomic<std::shared_ptr<const platform::x11::Icon>> game_icon;

// Makes `name` (already lower-cased) the only process name that counts as the game. Only the
// first call counts; answers whether it was that one.
bool set_guard_test_process_name(std::string name);
// The name set above, or none.
const std::string* guard_test_process_name();

// How long the guard waits; the defaults are the program's, tests shorten them.
struct GuardTimings {
  std::chrono::milliseconds start_delay{3000};  // before a launch's guard claims
  std::chrono::milliseconds pass{500};          // between branding passes
  int client_check_every = 6;                   // passes between looks for a running client
  std::chrono::milliseconds blocker_poll{10};   // how soon the F8 blocker sees the guard end
  // Starts the F8 blocker's thread; false when none could be started. Empty: a detached
  // std::thread.
  std::function<bool(std::function<void()>)> start_thread;
};

// After a play launch: claims the guard (or ends at once when another runs), loads the icon when a
// path is given, starts the F8 blocker and brands game windows every pass until no client process
// is left, then releases the guard.
void launch_watcher(std::optional<std::filesystem::path> icon_path, const GuardTimings& timings = {});
// The same guard for the guard-test switch, without the start delay and without an end: it
// returns only when another guard already runs.
void guard_test_thread(std::optional<std::filesystem::path> icon_path, const GuardTimings& timings = {});

// One window of a branding pass: a visible, unowned window of a game process gets the title
// "Marrowgate" (unless it has it already) and the icon; a window of a "gameprocess"/"gtaprocess"
// process becomes `game_window`.
void brand_game_window(platform::x11::Connection& x, platform::x11::Window w);
// Keeps F8 from every game window while `guard_active` holds, then lets it through again.
void f8_blocker_thread();
void f8_blocker(const GuardTimings& timings);

// The lower-cased file name of the executable of the process that owns the window; empty when
// that cannot be told.
std::string window_process_name(platform::x11::Connection& x, platform::x11::Window w);
// With a guard-test name set: the name equals it. Otherwise "marrowgate.exe", or a name that
// contains "gameprocess" or "gtaprocess".
bool is_game_process(std::string_view name);
// The same rule with the test name given explicitly (none: no test name).
bool is_game_process(std::string_view name, const std::string* test_name);

}  // namespace game
