#include "platform/wine.hpp"

#include <cstdlib>
#include <string>

#include "platform/folders.hpp"

namespace platform {

std::optional<std::filesystem::path> wine_prefix() {
  // Wine itself refuses a relative prefix, so one is no prefix at all.
  if (const char* v = std::getenv("WINEPREFIX"); v && v[0] == '/') return std::filesystem::path(v);
  if (auto home = home_dir()) return *home / ".wine";
  return std::nullopt;
}

std::optional<std::filesystem::path> windows_path(std::string_view drive_path) {
  if (drive_path.size() < 2 || drive_path[1] != ':') return std::nullopt;
  char letter = drive_path[0];
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'z') return std::nullopt;
  auto prefix = wine_prefix();
  if (!prefix) return std::nullopt;
  std::filesystem::path out = *prefix / "dosdevices" / (std::string(1, letter) + ":");
  std::string_view rest = drive_path.substr(2);
  while (!rest.empty()) {
    auto cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    // "." and ".." would leave the drive; empty parts come from doubled separators.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace platform
