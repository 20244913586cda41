#pragma once

namespace core {
class Dispatcher;
}

namespace game {

// The game-start commands: `detect_paths`.
void register_game_commands(core::Dispatcher& d);

}  // namespace game
