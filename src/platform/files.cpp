#include "platform/files.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace platform {

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

namespace {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int open_retrying(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A name no other writer picks: random where the system gives randomness, and the exclusive
// creation catches the rest.
std::string temporary_name(const std::string& final_name) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
  bits += counter.fetch_add(1, std::memory_order_relaxed);
  static const char digits[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 12; ++i, bits >>= 4) suffix += digits[bits & 0xf];
  return "." + final_name + "." + suffix + ".tmp";
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(os_error(EISDIR));
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The folder itself is followed where it is a link (it is the user's or the program's choice);
  // every name inside it is handled relative to it, so both ends of the rename are in one folder.
  Fd dir(open_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0) return fail(os_error(errno));

  // A file at the name is replaced only where it could have been written in place: a file its
  // owner made read-only would otherwise be swapped for a writable one. Opening it for writing
  // (without truncating) asks the system exactly that, for this process (root may). A link there
  // is not followed and is replaced as before.
  struct stat existing {};
  const bool replacing = ::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
  if (replacing) {
    Fd probe(open_retrying(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (probe.get() < 0) return fail(os_error(errno));
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temporary_name(name);
    fd = open_retrying(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode & 07777));
    if (fd < 0 && errno != EEXIST) return fail(os_error(errno));
  }
  if (fd < 0) return fail(os_error(EEXIST));
  Fd file(fd);

  auto discard = [&](int err) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(os_error(err));
  };
  // The replacement keeps the permissions the file has, never wider than `mode`; set before any
  // byte is written, so the content is never readable by more than the final file allows.
  if (replacing && ::fchmod(file.get(), existing.st_mode & mode & 07777) != 0) return discard(errno);
  if (auto r = write_all(file.get(), data); !r) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return r;
  }
  int rc;
  do {
    rc = ::fsync(file.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return discard(errno);
  // Linux releases the descriptor even when close reports a (delayed write) error.
  if (file.close() != 0 && errno != EINTR) return discard(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return discard(errno);
  // Makes the rename itself durable; the new content is in place whatever this answers.
  (void)::fsync(dir.get());
  return {};
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view data) {
  Fd fd(open_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(os_error(errno));
  if (auto r = write_all(fd.get(), data); !r) return r;
  if (fd.close() != 0 && errno != EINTR) return fail(os_error(errno));
  return {};
}

Result<void> append_file(const std::filesystem::path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(os_error(errno));
  // One write call: with O_APPEND the kernel places it at the end as a unit.
  ssize_t n;
  do {
    n = ::write(fd.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os_error(errno));
  if (static_cast<std::size_t>(n) != data.size()) return fail("short write");
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(os_error(EFBIG));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(os_error(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform
