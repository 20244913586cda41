#pragma once

namespace core {
class Dispatcher;
}

namespace client {

// The client-files commands: `client_info`, `set_client_dir`, `check_client`, `install_client`,
// `move_client`, `check_launcher_update` and `install_launcher_update`.
void register_client_commands(core::Dispatcher& d);

}  // namespace client
