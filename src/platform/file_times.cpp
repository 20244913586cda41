#include "platform/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& t) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> creation_time(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME | STATX_CTIME, &st) != 0)
    return std::nullopt;
  // tmpfs and some network file systems keep no birth time.
  if (st.stx_mask & STATX_BTIME) return to_time_point(st.stx_btime);
  if (st.stx_mask & STATX_CTIME) return to_time_point(st.stx_ctime);
  return std::nullopt;
}

}  // namespace platform
