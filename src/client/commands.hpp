#pragma once

namespace app {
class Dispatcher;
}

namespace client {

// The client-files commands: `check_client` and `install_client`.
void register_client_commands(app::Dispatcher& d);

}  // namespace client
