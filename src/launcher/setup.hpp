#pragma once
#include "core/application.hpp"

namespace launcher {

// Whether the window of the main page, labelled "main", exists.
bool get_main_window(const core::AppHandle& app);

// Runs once on the main thread when the event loop has started and the main window exists:
// titles the main window and starts the endpoints refresh. Never waits for what it starts.
void setup_hook(const core::AppHandle& app);

}  // namespace launcher
