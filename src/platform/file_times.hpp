#pragma once
#include <chrono>
#include <filesystem>
#include <optional>

namespace platform {

// When the entry at `path` came into being, as a folder listing reports it (a symbolic link
// answers for itself, not for its target): its birth time where the file system keeps one, else
// the time its inode last changed, which is the creation time for a file that was written once
// and never renamed or re-permissioned. None when the entry cannot be examined.
std::optional<std::chrono::system_clock::time_point> creation_time(const std::filesystem::path& path);

}  // namespace platform
