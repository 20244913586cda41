#include "launcher/commands.hpp"

#include "account/commands.hpp"
#include "app/commands.hpp"
#include "client/commands.hpp"
#include "core/dispatcher.hpp"
#include "game/commands.hpp"

namespace launcher {

// Each subsystem registers the commands whose work it does; the order here is only the order of
// registration (a name registered twice ends the program at start).
void register_all_commands(core::Dispatcher& d) {
  app::register_app_commands(d);
  account::register_account_commands(d);
  client::register_client_commands(d);
  game::register_game_commands(d);
}

}  // namespace launcher
