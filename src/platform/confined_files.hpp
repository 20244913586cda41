#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.hpp"

// Files that the program reads and writes in a folder of its own (the client folder), with the
// system's error texts. Everything created below such a folder is reached without following a
// symbolic link that sits inside it, so no name written there can lead outside the folder.
namespace platform {

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading (links followed).
  static Result<File> open_read(const std::filesystem::path& path);

  // Reads at the current position; 0 at the end.
  Result<std::size_t> read(std::span<char> into);
  // Reads at `offset` without moving the position; fewer bytes only at the end.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into);
  Result<void> write_all(std::span<const char> data);
  Result<void> seek(std::uint64_t offset);
  // Sets the length; the position stays where it was.
  Result<void> truncate(std::uint64_t length);
  Result<std::uint64_t> size() const;
  // Lets whoever may read the file also run it (execute permission added beside every read
  // permission it has), as a program that writes executables makes them.
  Result<void> allow_execute();
  // Sets the permission bits to exactly `mode` (a downloaded program: its owner's alone).
  Result<void> set_mode(unsigned mode);
  // A further descriptor of the same open file that the caller owns, for C libraries that take one.
  Result<int> duplicate_descriptor() const;
  // Closes now and reports a failure of the close itself (a delayed write error).
  Result<void> close();

  bool is_open() const { return m_fd >= 0; }

 private:
  explicit File(int fd) : m_fd(fd) {}
  friend Result<File> open_for_write_below(const std::filesystem::path&, const std::filesystem::path&, bool);
  int m_fd = -1;
};

// Creates `dir` and every missing ancestor (links on the way followed: the folder is the user's
// choice).
Result<void> create_dirs(const std::filesystem::path& dir);

// Creates the folder `relative` below `root` with every missing folder between. `root` is
// created as by `create_dirs`; below it no component may be a symbolic link. `relative` holds
// plain names only (no root, no "." or ".."); anything else is refused.
Result<void> create_dirs_below(const std::filesystem::path& root, const std::filesystem::path& relative);

// Opens `relative` below `root` for writing, creating the file when missing and emptying it when
// `truncate`. Its folders must exist already; neither they nor the file may be symbolic links.
Result<File> open_for_write_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                  bool truncate);

// Deletes a file (a link itself, never its target).
Result<void> remove_file(const std::filesystem::path& path);
// Renames a file or a folder, replacing what has the new name (rename(2)). Across volumes it fails
// with "Invalid cross-device link (os error 18)".
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
