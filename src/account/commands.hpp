#pragma once

namespace core {
class Dispatcher;
}

namespace account {

// The sign-in command, `discord_login`.
void register_account_commands(core::Dispatcher& d);

}  // namespace account
