#pragma once
#include <filesystem>
#include <string>
#include <vector>

// Windows programs (the client, the launcher's installer) started on Linux: a file that begins
// with the "MZ" header of a Windows executable runs through Wine, anything else runs as it is.
namespace platform {

// The environment variable naming the Wine program to use in place of `wine` from PATH.
inline constexpr const char* wine_env = "MGX_WINE";

// Whether the file begins with the two bytes "MZ". A file that cannot be read does not.
bool is_windows_program(const std::filesystem::path& exe);

// The program that runs Windows programs: MGX_WINE when it is set and not empty, else `wine`.
// A name without "/" is looked up in PATH and answered as the absolute path found there; a name
// found nowhere is answered as it stands (a bare name, which no spawn runs from PATH).
std::string wine_program();

// The whole argument vector that starts `exe` with `args`, the program to run first:
// [wine_program(), exe, args...] when `exe` is a Windows program, else [exe, args...].
// The Wine prefix is the environment's WINEPREFIX, which the child inherits.
std::vector<std::string> windows_program_argv(const std::filesystem::path& exe, std::vector<std::string> args);

}  // namespace platform
