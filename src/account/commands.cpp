#include "account/commands.hpp"

#include "account/login.hpp"
#include "core/dispatcher.hpp"

namespace account {

void register_account_commands(core::Dispatcher& d) {
  d.add_task("discord_login",
             [](core::CommandArgs, core::AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
               auto session = co_await discord_login(app->state());
               if (!session) co_return fail(session.error());
               co_return to_json(*session);
             });
}

}  // namespace account
