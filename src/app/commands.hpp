#pragma once

namespace app {

class Dispatcher;

// Every command of the program, one registration function per subsystem.
void register_all_commands(Dispatcher& d);

// The application core's own commands (settings, session, client folder queries, server status).
void register_app_commands(Dispatcher& d);

}  // namespace app
