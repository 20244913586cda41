#include <chrono>
#include <set>
#include <thread>

#include "game/guard.hpp"

namespace game {

using platform::x11::Connection;
using platform::x11::Window;

void f8_blocker(const GuardTimings& timings) {
  auto opened = Connection::open();
  if (!opened) {
    // Nothing can be blocked without the server; the guard itself says so in the log.
    while (guard_active.load()) std::this_thread::sleep_for(timings.blocker_poll);
    return;
  }
  Connection& x = *opened;
  x.watch_changes();
  std::set<Window> blocked;

  // Every listed window of a game process gets the grab, whatever its state: the server applies
  // it only while the focus is inside, which is when the game is in front.
  auto refresh = [&] {
    auto windows = x.client_windows();
    std::set<Window> listed(windows.begin(), windows.end());
    for (auto it = blocked.begin(); it != blocked.end();) {
      if (listed.count(*it)) {
        ++it;
        continue;
      }
      x.unblock_f8(*it);
      it = blocked.erase(it);
    }
    for (Window w : windows) {
      if (blocked.count(w)) continue;
      if ((w == game_window.load() || is_game_process(window_process_name(x, w))) && x.block_f8(w))
        blocked.insert(w);
    }
  };

  refresh();
  auto last = std::chrono::steady_clock::now();
  while (guard_active.load()) {
    auto changes = x.wait(timings.blocker_poll);
    if (changes.keyboard) {
      // F8 may sit on other keys now: the old grabs would block whatever those keys are now.
      for (Window w : blocked) x.unblock_f8(w);
      blocked.clear();
    }
    auto now = std::chrono::steady_clock::now();
    if (changes.windows || changes.keyboard || now - last >= timings.pass) {
      refresh();
      last = now;
    }
  }
  for (Window w : blocked) x.unblock_f8(w);
}

void f8_blocker_thread() { f8_blocker(GuardTimings{}); }

}  // namespace game
