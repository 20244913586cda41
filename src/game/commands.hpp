#pragma once
#include <string_view>

namespace core {
class Dispatcher;
}

namespace game {

// The game-start commands: `detect_paths`, `prepare_game` and `launch_game`. `launcher_icon` is
// the launcher's icon file (kept by the program for its whole life), which the play launch
// writes for the game-window guard.
void register_game_commands(core::Dispatcher& d, std::string_view launcher_icon);

}  // namespace game
