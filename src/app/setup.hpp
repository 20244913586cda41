#pragma once
#include "app/app_handle.hpp"

namespace app {

// Whether the window of the main page, labelled "main", exists.
bool get_main_window(const AppHandle& app);

// Runs once on the main thread when the event loop has started and the main window exists:
// titles the main window and starts the endpoints refresh. Never waits for what it starts.
void setup_hook(const AppHandle& app);

}  // namespace app
