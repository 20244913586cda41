#pragma once
#include <string>
#include <vector>

#include "core/application.hpp"
#include "game/restart_watch.hpp"

namespace launcher {

// Whether the window of the main page, labelled "main", exists.
bool get_main_window(const core::AppHandle& app);

// Runs once on the main thread when the event loop has started and the main window exists:
// titles the main window, starts the endpoints refresh and the restart-flag watcher (with
// `restart_timings`), then what the start-up test switches among `args` ask for. Never waits
// for what it starts.
void setup_hook(const core::AppHandle& app, const std::vector<std::string>& args,
                const game::RestartTimings& restart_timings = {});

}  // namespace launcher
