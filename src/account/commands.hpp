#pragma once

namespace app {
class Dispatcher;
}

namespace account {

// The sign-in command, `discord_login`.
void register_account_commands(app::Dispatcher& d);

}  // namespace account
