#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"

// What the preparation run and the play launch share when they start the client: its folder, how
// paths are named to it, its configuration file and the process itself.
namespace game {

// The build the client is pinned to, in its configuration file and its arguments ("-b3258").
inline constexpr std::string_view game_build = "3258";

// How the client reads paths: as they are (a native client) or in their Windows form (a Windows
// program, which runs under Wine).
enum class PathForm { host, windows };

// The form for the client executable `exe`: Windows for a file that begins with "MZ".
PathForm path_form_for(const std::filesystem::path& exe);
// `p` as the client names it.
std::string client_path_text(const std::filesystem::path& p, PathForm form);

// The folder that holds the client executable; "." when the path has no parent.
std::filesystem::path client_folder_of(const std::filesystem::path& exe);

// Makes sure that "CitizenFX.ini" in `client_dir` names the base game's folder (the trimmed
// `gta_path` when "GTA5.exe" is a file in it, else what detect_gta_path finds, written in `form`),
// pins the build and raises the pool sizes. A missing file is created; otherwise only the missing
// keys are appended at its end, and a file holding both "IVPath=" and "SavedBuildNumber="
// anywhere is left alone. A file that exists but cannot be read as UTF-8 text is left alone too.
// Every failure is dropped: the client then starts with whatever file there is.
void write_citizenfx_ini(const std::filesystem::path& client_dir, std::string_view gta_path,
                         PathForm form = PathForm::host);

// The new text of the configuration file for `existing` (none: no file), or none when the file
// stays as it is. `ivpath` is the base game's folder as the client names it, or empty when unknown.
std::optional<std::string> citizenfx_ini_text(std::optional<std::string_view> existing, std::string_view ivpath);

// The client's process: its executable with `args` (through Wine for a Windows program), its
// folder as working folder, our environment plus MGX_PROGRESS_FILE naming `progress_file` in the
// client's form and CitizenFX_NoTenUI = "1". Relative paths are made absolute from the current
// working folder.
platform::SpawnOptions client_spawn_options(const std::filesystem::path& exe, std::vector<std::string> args,
                                            const std::filesystem::path& progress_file);

}  // namespace game
