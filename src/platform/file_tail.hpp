#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace platform {

// What a follower of a growing file gets in one look.
struct FileTail {
  std::uint64_t size = 0;  // the file's length now
  std::string bytes;       // from the asked offset on, at most the asked number
};

// Reads the bytes of the regular file at `path` (a link is followed) from `offset` on, at most
// `max_bytes` of them; nothing when the file is not longer than `offset`. Opening never blocks (a
// pipe or a device under the name fails instead: it is no file to follow), and nothing before
// `offset` is read, so a long file costs only what was added to it. The error is the system's text.
Result<FileTail> read_file_tail(const std::filesystem::path& path, std::uint64_t offset, std::size_t max_bytes);

}  // namespace platform
