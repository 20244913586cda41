#pragma once
#include <filesystem>
#include <optional>

// Where the per-user folders of the program live on this system.
namespace platform {

// Roaming application data: $XDG_CONFIG_HOME when absolute, else ~/.config; none when neither
// can be determined.
std::optional<std::filesystem::path> roaming_app_data();
// Local application data: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data();
// The running executable's own path; none when the system cannot tell.
std::optional<std::filesystem::path> executable_path();
// The temporary folder: $TMPDIR (or TMP, TEMP, TEMPDIR) as given, else /tmp. It may not exist yet.
std::optional<std::filesystem::path> temp_dir();
// The user's home folder: $HOME, else the password database.
std::optional<std::filesystem::path> home_dir();

}  // namespace platform
