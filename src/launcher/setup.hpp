#pragma once
#include <string>
#include <vector>

#include "core/application.hpp"
#include "game/restart_watch.hpp"
#include "launcher/test_switches.hpp"

namespace launcher {

// Whether the window of the main page, labelled "main", exists.
bool get_main_window(const core::AppHandle& app);

// The waits of what the set-up hook starts; the defaults are the program's, tests shorten them.
struct SetupTimings {
  game::RestartTimings restart;
  OverlayTestTimings overlay_test;
};

// Runs once on the main thread when the event loop has started and the main window exists:
// titles the main window, starts the endpoints refresh and the restart-flag watcher, then what
// the start-up test switches among `args` ask for. Never waits for what it starts. A thread it
// cannot create (the runtime's, the watcher's, a switch's) ends the program (launcher/fatal.hpp).
void setup_hook(const core::AppHandle& app, const std::vector<std::string>& args, const SetupTimings& timings = {});

}  // namespace launcher
