#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Where the base game and the client live. Each call looks at the disk anew and keeps nothing, so
// any thread may ask; none of them reports an error.
namespace game {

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
// Whether the folder holds the base game's program ("GTA5.exe", anything but a folder).
bool has_base_game(const std::filesystem::path& folder);

std::optional<std::string> detect_gta_path();

// Reply of `detect_paths`.
struct DetectedPaths {
  std::optional<std::filesystem::path> client_path;
  std::optional<std::filesystem::path> gta_path;
};

// Paths travel as their text; one that is not UTF-8 makes the reply fail when it is written.
common::json::Value to_json(const DetectedPaths& paths);

// The usual places of the client executable and of the base game; nothing is stored.
DetectedPaths detect_paths();

}  // namespace game
