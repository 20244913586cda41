#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

// File operations whose exact system behaviour matters to the program.
namespace platform {

// Creates the file or empties it, then writes all of `data`. Files that hold secrets are written
// with `owner_only`: created 0600, and narrowed to 0600 when they already existed.
// The error is the system's own text.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, bool owner_only = false);

// Appends `data` with one write on a handle opened for this call alone (append mode, created
// when missing), so that lines written at once by many threads or processes stay whole.
Result<void> append_file(const std::filesystem::path& path, std::string_view data);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace platform
