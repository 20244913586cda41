#include "account/commands.hpp"

#include "account/login.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"

namespace account {

void register_account_commands(app::Dispatcher& d) {
  d.add_task("discord_login",
             [](app::CommandArgs, app::AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
               auto session = co_await discord_login(app->state());
               if (!session) co_return fail(session.error());
               co_return to_json(*session);
             });
}

}  // namespace account
