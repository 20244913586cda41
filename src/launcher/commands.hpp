#pragma once

namespace core {
class Dispatcher;
}

namespace launcher {

// The command table: every subsystem's commands, registered once before the window exists.
void register_all_commands(core::Dispatcher& d);

}  // namespace launcher
