#pragma once

namespace core {
class Dispatcher;
}

namespace app {

// The application core's own commands: the settings, the session as the page sees it, whether
// the game runs, and the server status.
void register_app_commands(core::Dispatcher& d);

}  // namespace app
