#include "game/client_start.hpp"

#include <optional>
#include <system_error>

#include "common/text.hpp"
#include "game/detect.hpp"
#include "platform/files.hpp"
#include "platform/windows_program.hpp"
#include "platform/wine.hpp"

namespace game {

namespace {

constexpr std::string_view pool_sizes_line =
    "PoolSizesIncrease={\"AttachmentExtension\":430,\"Building\":500,\"CMoveObject\":10,\"InteriorProxy\":450,"
    "\"LightEntity\":1000,\"Object\":2000,\"OcclusionInteriorInfo\":20,\"OcclusionPortalEntity\":750,"
    "\"OcclusionPortalInfo\":750,\"PortalInst\":225,\"TxdStore\":26000,\"netGameEvent\":400}";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_key(const std::vector<std::string>& lines, std::string_view key) {
  for (const auto& line : lines) {
    // Any white space a person may have typed before the key, as for every other text they edit.
    std::string_view l = common::trim_start(line);
    if (l.size() > key.size() && l.substr(0, key.size()) == key && l[key.size()] == '=') return true;
  }
  return false;
}

// The base game's folder, as the host names it: decided before the file is read.
std::optional<std::string> base_game_folder(std::string_view gta_path) {
  std::string_view trimmed = common::trim(gta_path);
  if (!trimmed.empty() && has_base_game(std::filesystem::path(std::string(trimmed)))) return std::string(trimmed);
  return detect_gta_path();
}

}  // namespace

PathForm path_form_for(const std::filesystem::path& exe) {
  return platform::is_windows_program(exe) ? PathForm::windows : PathForm::host;
}

std::string client_path_text(const std::filesystem::path& p, PathForm form) {
  return form == PathForm::windows ? platform::drive_path(p) : p.string();
}

std::filesystem::path client_folder_of(const std::filesystem::path& exe) {
  auto parent = exe.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::optional<std::string> citizenfx_ini_text(std::optional<std::string_view> existing, std::string_view ivpath) {
  std::string_view text = existing.value_or("");
  if (contains(text, "IVPath=") && contains(text, "SavedBuildNumber=")) return std::nullopt;

  std::vector<std::string> lines;
  if (common::trim(text).empty()) {
    lines.emplace_back("[Game]");
  } else {
    bool has_section = false;
    for (auto line : common::split_lines(text)) {
      if (common::iequals_ascii(common::trim(line), "[Game]")) has_section = true;
      lines.emplace_back(line);
    }
    if (!has_section) lines.insert(lines.begin(), "[Game]");
  }

  const std::string build(game_build);
  if (!ivpath.empty() && !has_key(lines, "IVPath")) lines.push_back("IVPath=" + std::string(ivpath));
  if (!has_key(lines, "SavedBuildNumber")) lines.push_back("SavedBuildNumber=" + build);
  if (!has_key(lines, "DefaultBuild")) lines.push_back("DefaultBuild=" + build);
  if (!has_key(lines, "PoolSizesIncrease")) lines.emplace_back(pool_sizes_line);

  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

void write_citizenfx_ini(const std::filesystem::path& client_dir, std::string_view gta_path, PathForm form) {
  auto folder = base_game_folder(gta_path);
  const std::string ivpath = folder ? client_path_text(*folder, form) : std::string();
  const auto file = client_dir / "CitizenFX.ini";

  std::optional<std::string> existing;
  std::error_code ec;
  auto st = std::filesystem::symlink_status(file, ec);
  if (!ec && std::filesystem::exists(st)) {
    auto read = platform::read_file(file);
    // The player's own file is never written over because it could not be read.
    if (!read || !common::is_valid_utf8(*read)) return;
    existing = std::move(*read);
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return;
  }
  auto text = citizenfx_ini_text(existing, ivpath);
  if (!text) return;
  // Only into a folder that is there: the client's folder is not ours to create.
  if (!std::filesystem::is_directory(client_dir, ec)) return;
  (void)platform::write_file_atomic(file, *text);
}

platform::SpawnOptions client_spawn_options(const std::filesystem::path& given_exe, std::vector<std::string> args,
                                            const std::filesystem::path& given_progress_file) {
  // The client starts in its own folder, where a path relative to ours (a relative client folder)
  // would name nothing: both paths are made absolute from our working folder first.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::absolute(given_exe, ec);
  if (ec) exe = given_exe;
  std::filesystem::path progress_file = std::filesystem::absolute(given_progress_file, ec);
  if (ec) progress_file = given_progress_file;
  const PathForm form = path_form_for(exe);
  auto argv = platform::windows_program_argv(exe, std::move(args));
  platform::SpawnOptions o;
  o.program = argv.front();
  o.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  o.working_dir = client_folder_of(exe);
  o.env_add = {{"MGX_PROGRESS_FILE", client_path_text(progress_file, form)}, {"CitizenFX_NoTenUI", "1"}};
  return o;
}

}  // namespace game
