#include "game/commands.hpp"

#include "core/dispatcher.hpp"
#include "game/detect.hpp"
#include "game/overlay.hpp"

namespace game {

using core::AppHandle;
using core::CommandArgs;

void register_game_commands(core::Dispatcher& d) {
  d.add_sync("detect_paths", [](const CommandArgs&, const AppHandle&) -> Result<common::json::Value> {
    return to_json(detect_paths());
  });
  // The overlay page's Escape: never fails, also when no overlay is open.
  d.add_sync("overlay_dismiss", [](const CommandArgs&, const AppHandle& app) -> Result<common::json::Value> {
    close_overlay(app);
    return nullptr;
  });
}

}  // namespace game
