#include "app/commands.hpp"

#include "account/commands.hpp"
#include "app/core_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/server_status.hpp"
#include "app/state.hpp"
#include "client/commands.hpp"
#include "game/probes.hpp"

namespace app {

void register_app_commands(Dispatcher& d) {
  d.add_sync("get_settings", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    return to_json(get_settings(app->state()));
  });
  d.add_sync("save_settings", [](const CommandArgs& args, const AppHandle& app) -> Result<common::json::Value> {
    auto settings = args.record("settings", &read_settings);
    if (!settings) return fail(settings.error());
    if (auto r = save_settings(app->state(), *settings); !r) return fail(r.error());
    return nullptr;
  });
  d.add_sync("logout", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    logout(app->state());
    return nullptr;
  });
  d.add_sync("set_client_dir", [](const CommandArgs& args, const AppHandle& app) -> Result<common::json::Value> {
    auto dir = args.text("dir");
    if (!dir) return fail(dir.error());
    if (auto r = set_client_dir(app->state(), *dir); !r) return fail(r.error());
    return nullptr;
  });
  d.add_sync("client_info", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    return to_json(client_info(app->state()));
  });
  d.add_sync("detect_paths", [](const CommandArgs&, const AppHandle&) -> Result<common::json::Value> {
    return to_json(detect_paths());
  });
  d.add_sync("game_running", [](const CommandArgs&, const AppHandle&) -> Result<common::json::Value> {
    return game::game_process_running();
  });
  d.add_task("server_status", [](CommandArgs, AppHandle) -> asio::awaitable<Result<common::json::Value>> {
    auto status = co_await server_status();
    if (!status) co_return fail(status.error());
    co_return to_json(*status);
  });
  d.add_task("get_session", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    co_return account::to_json(get_session(app->state()));
  });
}

void register_all_commands(Dispatcher& d) {
  register_app_commands(d);
  account::register_account_commands(d);
  client::register_client_commands(d);
}

}  // namespace app
