#include "account/commands.hpp"

#include "account/login.hpp"
#include "core/dispatcher.hpp"

namespace account {

void register_account_commands(core::Dispatcher& d) {
  d.add_task("discord_login",
             [](core::CommandArgs, core::AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
               auto signing_in = discord_login(app->state());
               auto session = co_await std::move(signing_in);
               if (!session) co_return fail(session.error());
               co_return to_json(*session);
             });
}

}  // namespace account
