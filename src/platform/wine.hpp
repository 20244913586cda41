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

// The other way: how a Windows program under Wine names a host path. A path inside the folder that
// one of the prefix's drive links ("dosdevices/c:" ... "z:") leads to takes that drive letter, in
// upper case, and the rest of the path with "\" separators ("C:\Program Files\Game"); when several
// drives hold it, the one whose folder lies deepest wins. Any other path becomes "Z:" followed by
// the path with "\" separators, as Wine maps the root. Links on the way are resolved first; a
// relative path is taken from the working folder.
std::string drive_path(const std::filesystem::path& host_path);

}  // namespace platform
