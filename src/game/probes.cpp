#include "game/probes.hpp"

#include <filesystem>
#include <system_error>

#include "common/text.hpp"
#include "platform/processes.hpp"
#include "platform/wine.hpp"

namespace game {

bool is_game_image(std::string_view image_name) {
  std::string n = common::to_lower_ascii(image_name);
  return n.find("gameprocess") != std::string::npos || n.find("gtaprocess") != std::string::npos;
}

bool is_client_image(std::string_view image_name) {
  std::string n = common::to_lower_ascii(image_name);
  return n == "marrowgate.exe" || n.starts_with("marrowgate_") || is_game_image(n);
}

bool game_process_running() { return platform::any_process(is_game_image).value_or(false); }

bool client_process_running() { return platform::any_process(is_client_image).value_or(true); }

std::optional<std::string> detect_gta_path() {
  for (std::string_view folder : gta_folders) {
    auto dir = platform::windows_path(folder);
    if (!dir) continue;
    std::error_code ec;
    auto st = std::filesystem::status(*dir / "GTA5.exe", ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return dir->string();
  }
  return std::nullopt;
}

}  // namespace game
