#include "game/commands.hpp"

#include "core/dispatcher.hpp"
#include "game/detect.hpp"

namespace game {

using core::AppHandle;
using core::CommandArgs;

void register_game_commands(core::Dispatcher& d) {
  d.add_sync("detect_paths", [](const CommandArgs&, const AppHandle&) -> Result<common::json::Value> {
    return to_json(detect_paths());
  });
}

}  // namespace game
