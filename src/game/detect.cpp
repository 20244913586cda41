#include "game/detect.hpp"

#include "client/client_dir.hpp"
#include "platform/wine.hpp"

namespace game {

bool has_base_game(const std::filesystem::path& folder) { return client::is_file(folder / "GTA5.exe"); }

std::optional<std::string> detect_gta_path() {
  for (std::string_view folder : gta_folders) {
    auto dir = platform::windows_path(folder);
    if (dir && has_base_game(*dir)) return dir->string();
  }
  return std::nullopt;
}

namespace {

common::json::Value path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return p->string();
}

}  // namespace

common::json::Value to_json(const DetectedPaths& paths) {
  common::json::Value v = common::json::Value::object();
  v["client_path"] = path_or_null(paths.client_path);
  v["gta_path"] = path_or_null(paths.gta_path);
  return v;
}

DetectedPaths detect_paths() {
  DetectedPaths out;
  out.client_path = client::find_candidate_client_exe();
  if (auto gta = detect_gta_path()) out.gta_path = std::filesystem::path(*gta);
  return out;
}

}  // namespace game
