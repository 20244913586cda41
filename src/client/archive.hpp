#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/application.hpp"

// The two long blocking steps of a client install. Both run on the runtime's blocking pool and
// report through "client-progress"; neither touches settings or staging bookkeeping.
namespace client {

// The place below the client folder that an archive entry's name stands for, as plain names with
// "." removed and ".." applied; nothing when the name holds a NUL character or would leave the
// folder (a ".." with no level left, a root, a drive or network prefix). "/" and "\" both separate.
std::optional<std::filesystem::path> entry_relative_path(std::string_view name);

// SHA-256 of `file` as 64 lower-case hex digits, read in 1 MiB blocks, with a "verify" event
// (done = bytes hashed, total = `total`) at most every 200 ms and none at the end. Errors are the
// bare system texts.
// `event_interval` is fixed in the program; tests shorten it to see every event.
Result<std::string> sha256_file(const std::filesystem::path& file, std::uint64_t total, const core::AppHandle& app,
                                std::chrono::milliseconds event_interval = std::chrono::milliseconds(200));

// Unpacks the client archive into `dir` in directory order: unsafe names skipped, and so are names
// of the install's own files in `dir` (the archive, ".part", ".ver", ".mgxversion"); folder entries
// created, file entries streamed through an 8 KiB buffer with their CRC-32 checked, an encrypted
// entry or a method other than stored or DEFLATE refused, and an "extract" event at most every
// 150 ms. Nothing is ever written outside `dir`, also not through a symbolic link inside it.
// "Marrowgate.exe" is made executable, and so is every file that the archive records as a Unix
// file its owner may run. Errors: the bare system text when the archive cannot be opened, else
// "extract_failed: ..."; a file that cannot be created names `dir` joined with the entry's name.
Result<void> extract_client_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                                const core::AppHandle& app,
                                std::chrono::milliseconds event_interval = std::chrono::milliseconds(150));

}  // namespace client
