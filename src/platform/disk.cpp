#include "platform/disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace platform {

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  struct stat st {};
  // A folder that is still to be created lives on the volume of its nearest existing ancestor.
  while (::stat(p.c_str(), &st) != 0) {
    std::filesystem::path parent = p.parent_path();
    if (p.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace platform
