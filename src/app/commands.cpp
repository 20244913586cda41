#include "app/commands.hpp"

#include "app/core_commands.hpp"
#include "app/server_status.hpp"
#include "core/dispatcher.hpp"
#include "core/process_probes.hpp"

namespace app {

using core::AppHandle;
using core::CommandArgs;

void register_app_commands(core::Dispatcher& d) {
  d.add_sync("get_settings", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    return to_json(get_settings(app->state()));
  });
  d.add_sync("save_settings", [](const CommandArgs& args, const AppHandle& app) -> Result<common::json::Value> {
    auto settings = args.record("settings", &core::read_settings);
    if (!settings) return fail(settings.error());
    if (auto r = save_settings(app->state(), *settings); !r) return fail(r.error());
    return nullptr;
  });
  d.add_sync("logout", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    logout(app->state());
    return nullptr;
  });
  d.add_sync("game_running", [](const CommandArgs&, const AppHandle&) -> Result<common::json::Value> {
    return core::game_process_running();
  });
  d.add_task("server_status", [](CommandArgs, AppHandle) -> asio::awaitable<Result<common::json::Value>> {
    auto asking = server_status();
    auto status = co_await std::move(asking);
    if (!status) co_return fail(status.error());
    co_return to_json(*status);
  });
  d.add_task("get_session", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    co_return to_json(get_session(app->state()));
  });
}

}  // namespace app
