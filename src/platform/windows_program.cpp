/*
 * Decides how a program is started: a file whose first two bytes are "MZ" is run through the Wine
 * program, taken from MGX_WINE or found in PATH, ahead of its own path and arguments. Any other
 * file is run directly.
 */
#include "platform/windows_program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace platform {

bool is_windows_program(const std::filesystem::path& exe) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO; a failed open or a read of fewer than two
    // bytes answers false.
    fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char head[2] = {};
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

namespace {

// The first PATH entry holding an executable file of that name, as an absolute path.
std::string search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto cut = rest.find(':');
    std::string_view dir = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    // An empty or relative entry would run whatever lies in the current folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    std::error_code ec;
    // Directories are passed over even though access grants them X_OK; with PATH
    // "/usr/local/bin::/usr/bin" the empty entry is skipped.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return name;
}

}  // namespace

std::string wine_program() {
  const char* chosen = std::getenv(wine_env);
  std::string name = chosen && *chosen ? chosen : "wine";
  // A name holding a slash, even a relative one, is used as it stands.
  if (name.find('/') != std::string::npos) return name;
  return search_path(name);
}

std::vector<std::string> windows_program_argv(const std::filesystem::path& exe, std::vector<std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  if (is_windows_program(exe)) argv.push_back(wine_program());
  argv.push_back(exe.string());
  for (auto& a : args) argv.push_back(std::move(a));
  return argv;
}

}  // namespace platform
