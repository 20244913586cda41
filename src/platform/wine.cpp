/*
 * Translates between Windows drive paths and host paths through the dosdevices links of the Wine
 * prefix. windows_path goes from a drive letter to its link and appends the backslash-separated
 * parts. drive_path resolves the host path, picks the drive link whose resolved folder holds it
 * most deeply, and otherwise falls back to Z:.
 */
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
  // For "C:\Games\\Demo" the doubled separator gives an empty part that is skipped, answering
  // prefix/dosdevices/c:/Games/Demo; any ".." part answers none.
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

namespace {

// The path with links resolved as far as it exists, or as written when even that fails.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = p.is_absolute() ? p : std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  auto out = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : out;
}

std::string with_backslashes(char letter, const std::filesystem::path& rest) {
  std::string out{letter, ':'};
  for (const auto& part : rest) {
    std::string s = part.string();
    // The root "/" and the empty name after a trailing slash add nothing; with no part left the
    // answer is the drive root, such as "Z:\".
    if (s.empty() || s == "." || s == "/") continue;
    out += '\\';
    out += s;
  }
  if (out.size() == 2) out += '\\';
  return out;
}

}  // namespace

std::string drive_path(const std::filesystem::path& host_path) {
  const std::filesystem::path target = resolved(host_path);
  std::optional<char> best;
  std::filesystem::path best_rest;
  std::ptrdiff_t best_depth = -1;
  if (auto prefix = wine_prefix()) {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      std::error_code ec;
      auto root = std::filesystem::canonical(*prefix / "dosdevices" / std::string{letter, ':'}, ec);
      if (ec || !std::filesystem::is_directory(root, ec)) continue;
      auto rest = target.lexically_relative(root);
      // A path outside this drive comes out empty or starting with ".."; the drive folder itself
      // comes out as ".", which becomes "C:\".
      if (rest.empty() || *rest.begin() == "..") continue;
      auto depth = std::distance(root.begin(), root.end());
      // Depth counts the root's components, so a c: link to /home/u/.wine/drive_c (5) beats z: to
      // / (1); on a tie the earlier letter stays.
      if (depth <= best_depth) continue;
      best = static_cast<char>(letter - 'a' + 'A');
      best_rest = rest;
      best_depth = depth;
    }
  }
  if (best) return with_backslashes(*best, best_rest);
  return with_backslashes('Z', target);
}

}  // namespace platform
