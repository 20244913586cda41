#pragma once

namespace core {
class Dispatcher;
}

namespace client {

// The client-files commands: `client_info`, `set_client_dir`, `check_client` and `install_client`.
void register_client_commands(core::Dispatcher& d);

}  // namespace client
