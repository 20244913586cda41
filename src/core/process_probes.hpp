#pragma once
#include <string_view>

// What runs: the client and its game processes, told by their image names. Every subsystem asks
// (the game_running command, the install and move of the client folder, the game start and its
// watchers), so the rules live here once. Each call looks at the process list anew and keeps
// nothing, so any thread may ask as often as it likes; none of them reports an error.
namespace core {

// The name tests, on an image name in any letter case (compared after ASCII lower-casing).
// A game process of the client: the name contains "gameprocess" or "gtaprocess".
bool is_game_image(std::string_view image_name);
// The client itself ("marrowgate.exe" exactly, or a name beginning "marrowgate_") or a game process.
bool is_client_image(std::string_view image_name);

// Whether a game process runs. False when the process list cannot be read.
bool game_process_running();
// Whether the client or a game process runs. True when the process list cannot be read, so that
// nothing is started, moved or replaced under a client that might be running.
bool client_process_running();

}  // namespace core
