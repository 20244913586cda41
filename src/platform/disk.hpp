#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// Bytes available to the calling user on the volume that holds `path`, measured at the path's
// nearest existing ancestor (the path itself when it exists); none when that cannot be told.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);

}  // namespace platform
