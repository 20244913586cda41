#include "client/commands.hpp"

#include "app/dispatcher.hpp"
#include "client/check.hpp"
#include "client/install.hpp"

namespace client {

void register_client_commands(app::Dispatcher& d) {
  d.add_task("check_client", [](app::CommandArgs, app::AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto checking = check_client(std::move(app));
    auto check = co_await std::move(checking);
    if (!check) co_return fail(check.error());
    co_return to_json(*check);
  });
  d.add_task("install_client",
             [](app::CommandArgs, app::AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
               auto installing = install_client(std::move(app), default_install_options());
               auto exe = co_await std::move(installing);
               if (!exe) co_return fail(exe.error());
               co_return common::json::Value(*exe);
             });
}

}  // namespace client
