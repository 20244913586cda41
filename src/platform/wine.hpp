#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

// Windows drive paths as the Wine prefix of this user holds them.
namespace platform {

// The Wine prefix: $WINEPREFIX when it is an absolute path, else ~/.wine; none when neither can be named.
std::optional<std::filesystem::path> wine_prefix();

// A drive path such as "C:\Program Files\Game" as a Linux path inside the prefix:
// prefix/"dosdevices"/"c:"/"Program Files"/"Game" (the drive letter in lower case, the rest split at
// "\" and kept as written). None for a text that is not a drive path or when no prefix can be named.
std::optional<std::filesystem::path> windows_path(std::string_view drive_path);

}  // namespace platform
