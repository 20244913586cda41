#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Where the client lives: its folder, its executable and the version installed there.
// Nothing here keeps state or takes a lock; every call looks at the environment and the disk anew,
// so the functions may run on any thread. Only check_folder_writable reports an error.
namespace client {

// The client executable's file name inside the client folder; its presence means "installed".
inline constexpr const char* client_exe_name = "Marrowgate.exe";
// The marker file holding the installed version, written after a successful unpack.
inline constexpr const char* version_marker_name = ".mgxversion";
// The probe file that check_folder_writable writes and deletes again.
inline constexpr const char* write_probe_name = ".mgxwrite";
// The environment variable that overrides the client folder.
inline constexpr const char* client_dir_env = "MGX_CLIENT_DIR";

// The two places the defaults are built from. Either may be unknown: the local application-data
// folder when the system names none, the launcher folder when the executable's path cannot be read
// or has no parent.
struct ClientPlaces {
  std::optional<std::filesystem::path> local_app_data;  // Local AppData (not yet joined with "Marrowgate")
  std::optional<std::filesystem::path> launcher_dir;    // the folder holding the launcher executable
};

// The places of the running program: platform::local_app_data() and the parent of
// platform::executable_path().
ClientPlaces system_places();

// MGX_CLIENT_DIR as the program reads it, untrimmed; none when it is unset or not UTF-8.
std::optional<std::string> client_dir_override();

// Whether the path exists (links followed) and is not a directory; any error counts as "no".
bool is_file(const std::filesystem::path& p);

// The client folder. First rule that applies:
//  1. MGX_CLIENT_DIR is set, valid UTF-8, and not blank after trimming: its value, untrimmed.
//  2. `client_dir` of "settings.json" as re-read from disk (core::load_settings, no lock), trimmed,
//     when not blank: that trimmed text.
//  3. The per-user folder, Local AppData/"Marrowgate"/"client" (with "." standing in for an
//     unknown Local AppData), when "Marrowgate.exe" in it is a file.
//  4. The launcher folder joined with "client" when the launcher folder is known (not tested for
//     existence).
//  5. The per-user folder of rule 3.
// Never fails.
std::filesystem::path resolve_client_dir();
std::filesystem::path resolve_client_dir(const ClientPlaces& places);

// The client executable to use, given the caller's copy of the stored `client_path`:
//  1. resolve_client_dir()/"Marrowgate.exe" when it is a file;
//  2. nothing when MGX_CLIENT_DIR is set at all (even empty or blank): with the override present
//     only the overriding folder counts;
//  3. `client_path` unchanged when it is not empty, core::client_path_unusable rejects it not, and
//     it is a file;
//  4. find_candidate_client_exe().
std::optional<std::filesystem::path> find_client_exe(std::string_view client_path);
std::optional<std::filesystem::path> find_client_exe(std::string_view client_path, const ClientPlaces& places);

// The first of these that is a file, or nothing:
//  1. launcher folder/"client"/"Marrowgate.exe"   (left out when the launcher folder is unknown)
//  2. launcher folder/"Marrowgate.exe"            (likewise)
//  3. Local AppData/"Marrowgate"/"client"/"Marrowgate.exe" (left out when Local AppData is unknown;
//     no "." stand-in here)
std::optional<std::filesystem::path> find_candidate_client_exe();
std::optional<std::filesystem::path> find_candidate_client_exe(const ClientPlaces& places);

// The version recorded in `folder`/".mgxversion", trimmed at both ends (the empty text for an empty
// file); nothing when the file is missing, unreadable or not UTF-8.
std::optional<std::string> installed_version(const std::filesystem::path& folder);

// Creates `folder` with any missing ancestors, creates ".mgxwrite" in it afresh with the two
// bytes "ok", never through a symbolic link (whatever holds that name is deleted first), and
// deletes it again (a failed delete is ignored). Errors:
// "folder_error: " followed by the system's text, e.g. "folder_error: Permission denied (os error 13)".
Result<void> check_folder_writable(const std::filesystem::path& folder);

}  // namespace client
