#pragma once

// A file descriptor that closes itself when it goes out of scope.

#include <unistd.h>

#include <utility>

namespace platform {

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(m_fd, o.m_fd);
    return *this;
  }
  int get() const noexcept { return m_fd; }
  int release() noexcept { return std::exchange(m_fd, -1); }
  // Closes now and answers what close() said: for a file just written, its last chance to report
  // that the data did not reach the disk.
  int close() noexcept { return ::close(release()); }

 private:
  int m_fd;
};

}  // namespace platform
