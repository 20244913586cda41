#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"

// Whole folders moved between places: walking, copying and removing a tree without ever following
// a symbolic link inside it, so that a link planted in the tree can neither lead a walk in a circle
// nor make a copy read or write outside the two folders. Error texts are the system's own with
// their number, e.g. "Permission denied (os error 13)".
namespace platform {

enum class TreeEntryKind {
  file,          // a regular file (or anything else that is not a folder or a link)
  link,          // a symbolic link, itself: never followed
  empty_folder,  // a folder with nothing in it, which a copy of files alone would lose
};

struct TreeEntry {
  std::filesystem::path path;      // the root joined with `relative`
  std::filesystem::path relative;  // below the root: plain names only
  std::uint64_t size = 0;      // as the listing reports it, the entry itself (a link: its text's length)
  TreeEntryKind kind = TreeEntryKind::file;
};

// Whether the path itself (not followed) is a symbolic link; false when it cannot be looked at.
bool is_symlink(const std::filesystem::path& path);

// Appends every entry below `root` (which is itself followed when it is a link), depth first in
// the order the system lists each folder. Folders that are not links are walked; each one is
// opened without following a link, so one swapped for a link during the walk fails it instead of
// leading it elsewhere. The first folder or entry that cannot be read ends the walk with its error.
Result<void> walk_tree(const std::filesystem::path& root, std::vector<TreeEntry>& out);

// Whether the folder holds no entry at all; the listing's error otherwise.
Result<bool> folder_is_empty(const std::filesystem::path& folder);


// Copies the regular file `from` to the new file `to` (which must not exist: nothing is written
// through a link or over a file), with its permission bits and modification time. Neither end is
// followed when it is a link; a source that is not a regular file (a pipe, a device) is refused
// rather than opened. Answers the bytes written.
Result<std::uint64_t> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to` a symbolic link with the same text as the link `from`, which is read, not followed.
// Answers the length of that text.
Result<std::uint64_t> copy_symlink(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `path` with everything below it; links inside are removed themselves, never followed.
// A path that does not exist is no error.
Result<void> remove_tree(const std::filesystem::path& path);

// Removes an empty folder.
Result<void> remove_empty_folder(const std::filesystem::path& path);

// Makes `folder` (with any missing ancestors) a folder that only this user can change: one that
// exists already must be a real folder (not a link) owned by this user, and loses any write
// permission of group and others. For files that are checked and then run, in a shared place
// such as the temporary folder, where another user could otherwise swap them in between.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace platform
