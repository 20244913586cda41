#include "client/commands.hpp"

#include "client/check.hpp"
#include "client/folder_choice.hpp"
#include "client/install.hpp"
#include "client/location.hpp"
#include "client/move.hpp"
#include "client/self_update.hpp"
#include "client/sync.hpp"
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
  d.add_task("move_client", [](CommandArgs args, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto dest = args.text("dest");
    if (!dest) co_return fail(dest.error());
    auto moving = move_client_dir(std::move(app), std::move(*dest));
    auto moved = co_await std::move(moving);
    if (!moved) co_return fail(moved.error());
    co_return common::json::Value(*moved);
  });
  d.add_task("check_launcher_update", [](CommandArgs, AppHandle) -> asio::awaitable<Result<common::json::Value>> {
    auto checking = check_launcher_update();
    auto update = co_await std::move(checking);
    co_return to_json(update);
  });
  d.add_task("install_launcher_update", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto installing = install_launcher_update(std::move(app), default_self_update_options());
    auto installed = co_await std::move(installing);
    if (!installed) co_return fail(installed.error());
    co_return nullptr;
  });
  d.add_task("sync_server_files", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto syncing = sync_server_files(std::move(app), default_sync_options());
    auto total = co_await std::move(syncing);
    if (!total) co_return fail(total.error());
    co_return common::json::Value(*total);
  });
  d.add_task("client_location", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto asking = client_location(std::move(app), LocationOptions{});
    auto location = co_await std::move(asking);
    co_return to_json(location);
  });
  d.add_task("pick_client_folder", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto picking = pick_client_folder(std::move(app));
    co_return co_await std::move(picking);
  });
}

}  // namespace client
