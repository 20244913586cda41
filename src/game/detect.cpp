#include "game/detect.hpp"

#include <system_error>

#include "client/client_dir.hpp"
#include "platform/wine.hpp"

namespace game {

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
