#include "game/commands.hpp"

#include "core/dispatcher.hpp"
#include "game/detect.hpp"
#include "game/launch.hpp"
#include "game/prepare.hpp"
#include "game/overlay.hpp"

namespace game {

using core::AppHandle;
using core::CommandArgs;

void register_game_commands(core::Dispatcher& d, std::string_view launcher_icon) {
  d.add_sync("detect_paths", [](const CommandArgs&, const AppHandle&) -> Result<common::json::Value> {
    return to_json(detect_paths());
  });
  d.add_task("prepare_game", [](CommandArgs, AppHandle app) -> asio::awaitable<Result<common::json::Value>> {
    auto preparing = prepare_game(std::move(app));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return fail(prepared.error());
    co_return nullptr;
  });
  d.add_sync("launch_game", [launcher_icon](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    LaunchOptions options;
    options.launcher_icon = launcher_icon;
    auto launched = launch_game(app, options);
    if (!launched) return fail(launched.error());
    return to_json(*launched);
  });
  // The overlay page's Escape: never fails, also when no overlay is open.
  d.add_sync("overlay_dismiss", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    close_overlay(app);
    return nullptr;
  });
}

}  // namespace game
