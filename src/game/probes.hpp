#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

// What runs and where the base game lives. Each call looks at the process list or the disk anew and
// keeps nothing, so any thread may ask as often as it likes; none of them reports an error.
namespace game {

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

// The base game's usual folders, in the order they are searched, as Windows names them.
inline constexpr std::array<std::string_view, 9> gta_folders = {
    "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V",
    "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Grand Theft Auto V",
    "C:\\Program Files\\Epic Games\\GTAV",
    "D:\\SteamLibrary\\steamapps\\common\\Grand Theft Auto V",
    "D:\\Games\\Grand Theft Auto V",
    "D:\\Rockstar Games\\Grand Theft Auto V",
    "E:\\SteamLibrary\\steamapps\\common\\Grand Theft Auto V",
    "F:\\SteamLibrary\\steamapps\\common\\Grand Theft Auto V",
    "F:\\Games\\Grand Theft Auto V",
};

// The first of gta_folders, resolved inside the Wine prefix, in which "GTA5.exe" is a file (links
// followed); its resolved path, or none. An error on one folder only moves the search on.
std::optional<std::string> detect_gta_path();

}  // namespace game
