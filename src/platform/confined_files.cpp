#include "platform/confined_files.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
namespace {

Error last_error() { return fail(os_error(errno)); }

// The components of a path below a folder, or EINVAL for a path that is not plain names.
Result<std::vector<std::string>> plain_components(const std::filesystem::path& relative) {
  if (relative.has_root_path()) return fail(os_error(EINVAL));
  std::vector<std::string> out;
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty()) continue;  // the empty name after a trailing "/"
    if (s == "." || s == "..") return fail(os_error(EINVAL));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Fd> open_dir(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return Fd(fd);
}

// One step down without following a link: a link in its place fails (ELOOP), as does a file.
Result<Fd> open_child_dir(const Fd& parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return Fd(fd);
}

}  // namespace

File::~File() {
  if (m_fd >= 0) ::close(m_fd);
}

File::File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

File& File::operator=(File&& other) noexcept {
  std::swap(m_fd, other.m_fd);
  return *this;
}

Result<File> File::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  return f;
}

Result<std::size_t> File::read(std::span<char> into) {
  for (;;) {
    ssize_t n = ::read(m_fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    ssize_t n = ::pread(m_fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void> File::write_all(std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(m_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> File::seek(std::uint64_t offset) {
  if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

Result<void> File::truncate(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(m_fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::allow_execute() {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return last_error();
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
  if (wanted == mode) return {};
  if (::fchmod(m_fd, wanted) != 0) return last_error();
  return {};
}

Result<void> File::set_mode(unsigned mode) {
  if (::fchmod(m_fd, static_cast<mode_t>(mode & 07777)) != 0) return last_error();
  return {};
}

Result<int> File::duplicate_descriptor() const {
  int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return fd;
}

Result<void> File::close() {
  if (m_fd < 0) return {};
  // Linux releases the descriptor even when close reports an error; never retry it.
  int rc = ::close(std::exchange(m_fd, -1));
  if (rc != 0 && errno != EINTR) return last_error();
  return {};
}

Result<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

Result<void> create_dirs_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto parts = plain_components(relative);
  if (!parts) return fail(parts.error());
  if (auto r = create_dirs(root); !r) return r;
  auto dir = open_dir(root);
  if (!dir) return fail(dir.error());
  Fd cur = std::move(*dir);
  for (const auto& name : *parts) {
    if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    auto next = open_child_dir(cur, name);
    if (!next) return fail(next.error());
    cur = std::move(*next);
  }
  return {};
}

Result<File> open_for_write_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                  bool truncate) {
  auto parts = plain_components(relative);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(os_error(EISDIR));
  auto dir = open_dir(root);
  if (!dir) return fail(dir.error());
  Fd cur = std::move(*dir);
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = open_child_dir(cur, (*parts)[i]);
    if (!next) return fail(next.error());
    cur = std::move(*next);
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::openat(cur.get(), parts->back().c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return File(fd);
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace platform
