#include "client/commands.hpp"

#include "client/check.hpp"
#include "client/install.hpp"
#include "client/location.hpp"
#include "core/dispatcher.hpp"

namespace client {

using core::AppHandle;
using core::CommandArgs;

void register_client_commands(core::Dispatcher& d) {
  d.add_sync("set_client_dir", [](const CommandArgs& args, const AppHandle& app) -> Result<common::json::Value> {
    auto dir = args.text("dir");
    if (!dir) return fail(dir.error());
    if (auto r = set_client_dir(app->state(), *dir); !r) return fail(r.error());
    return nullptr;
  });
  d.add_sync("client_info", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    return to_json(client_info(app->state()));
  });
  d.add_task("check_client", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto checking = check_client(std::move(app));
    auto check = co_await std::move(checking);
    if (!check) co_return fail(check.error());
    co_return to_json(*check);
  });
  d.add_task("install_client", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto installing = install_client(std::move(app), default_install_options());
    auto exe = co_await std::move(installing);
    if (!exe) co_return fail(exe.error());
    co_return common::json::Value(*exe);
  });
}

}  // namespace client
