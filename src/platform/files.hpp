#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

// File operations whose exact system behaviour matters to the program.
namespace platform {

// The system's text for an error number with the number itself: "No such file or directory
// (os error 2)". Every failure text of this layer ends so.
std::string os_error(int err);

// Permissions for write_file_atomic, before the umask: every file the program keeps, and the
// files that hold secrets (readable and writable by their owner only).
inline constexpr unsigned shared_file_mode = 0666;
inline constexpr unsigned owner_only_file_mode = 0600;

// Replaces the file at `path` with `data` as a whole, so that a reader, a crash or a failure
// part-way sees the old content or the new one, never a mix or an empty file. The bytes go to a
// temporary file beside `path`, created under a fresh name, exclusively and without following a
// link, with `mode` (less the umask) from its creation on; it is flushed to disk and renamed over
// `path`. A symbolic link at `path` is replaced, not written through. A file at `path` that this
// process could not open for writing (one its owner made read-only) is refused with the system's
// error ("Permission denied (os error 13)") and stays as it is; a file that is replaced keeps its
// permission bits, less any that `mode` does not grant. On any failure the temporary is removed
// and the old file stands. The error is the system's own text.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               unsigned mode = shared_file_mode);

// Creates `path` as a new file holding `data`. Whatever already holds the name, a symbolic link
// included, makes it fail ("File exists (os error 17)"); nothing is ever written through a link.
Result<void> create_new_file(const std::filesystem::path& path, std::string_view data);

// Appends `data` with one write on a handle opened for this call alone (append mode, created
// when missing), so that lines written at once by many threads or processes stay whole.
Result<void> append_file(const std::filesystem::path& path, std::string_view data);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole of a file that another program writes, read so that no content can hurt the reader:
// only a plain file, never through a symbolic link at `path`, never waiting on a pipe or device,
// and at most `max_bytes` (a longer file fails with "File too large (os error 27)").
Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform
