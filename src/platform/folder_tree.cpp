#include "platform/folder_tree.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// Lists the folder open at `fd` (taken over) into `out`; folders below are opened relative to it.
// Answers whether the folder had any entry.
Result<bool> walk_open(int fd, const fs::path& at, const fs::path& rel, std::vector<TreeEntry>& out) {
  DirPtr dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  bool any = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(os_error(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    struct stat st{};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
    fs::path path = at / e->d_name;
    fs::path relative = rel / e->d_name;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail(os_error(errno));
      auto had = walk_open(sub, path, relative, out);
      if (!had) return fail(had.error());
      if (!*had) out.push_back(TreeEntry{std::move(path), std::move(relative), 0, TreeEntryKind::empty_folder});
      continue;
    }
    TreeEntryKind kind = S_ISLNK(st.st_mode) ? TreeEntryKind::link : TreeEntryKind::file;
    out.push_back(TreeEntry{std::move(path), std::move(relative), static_cast<std::uint64_t>(st.st_size), kind});
  }
  return any;
}

bool copy_fallback_needed(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM || err == EBADF;
}

Result<std::uint64_t> copy_bytes(int in, int out) {
  std::uint64_t done = 0;
  // The kernel copies between the files itself where it can (no trip through our memory).
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    if (done == 0 && copy_fallback_needed(errno)) break;
    return fail(os_error(errno));
  }
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return done;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buffer.get() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      off += w;
    }
    done += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

bool is_symlink(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<void> walk_tree(const fs::path& root, std::vector<TreeEntry>& out) {
  int fd = open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  auto had = walk_open(fd, root, fs::path(), out);
  if (!had) return fail(had.error());
  return {};
}

Result<bool> folder_is_empty(const fs::path& folder) {
  DirPtr dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return fail(os_error(errno));
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(os_error(errno));
      return true;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return false;
  }
}

Result<std::uint64_t> copy_regular_file(const fs::path& from, const fs::path& to) {
  // Non-blocking, so that a pipe in the tree is refused instead of waiting for a writer.
  Fd in(open_retrying(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(os_error(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  Fd out(open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(os_error(errno));
  auto copied = copy_bytes(in.get(), out.get());
  if (!copied) return copied;
  // The owner's, group's and others' permissions as they were (a runnable file stays runnable);
  // never a set-id bit, which a copy made by someone else would otherwise hand to them.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(os_error(errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (out.close() != 0) return fail(os_error(errno));
  return *copied;
}

Result<std::uint64_t> copy_symlink(const fs::path& from, const fs::path& to) {
  std::string target(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_error(errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (::symlink(target.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return target.size();
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

Result<void> remove_empty_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<void> ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail(folder.string() + " is not a folder of this user");
  if ((st.st_mode & 022) != 0 && ::chmod(folder.c_str(), st.st_mode & 0755) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace platform
