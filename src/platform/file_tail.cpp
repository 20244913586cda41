#include "platform/file_tail.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

Result<FileTail> read_file_tail(const std::filesystem::path& path, std::uint64_t offset, std::size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.get() < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  FileTail tail;
  tail.size = static_cast<std::uint64_t>(st.st_size);
  if (tail.size <= offset || max_bytes == 0) return tail;
  const std::uint64_t want = std::min<std::uint64_t>(tail.size - offset, max_bytes);
  tail.bytes.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(f.get(), tail.bytes.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;  // cut shorter since fstat
    got += static_cast<std::size_t>(n);
  }
  tail.bytes.resize(got);
  return tail;
}

}  // namespace platform
