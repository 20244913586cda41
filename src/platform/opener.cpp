#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace platform {

Result<void> open_url(std::string_view url) {
  // The text is handed over as one argument; one that looks like an option would be read as one.
  if (url.empty()) return fail("cannot open an empty URL");
  if (url.front() == '-') return fail("refusing to open a URL that begins with \"-\"");

  std::string program = "xdg-open";
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail("failed to open " + arg + ": " + std::strerror(rc));
  // The handler may run for as long as the browser does (xdg-open waits for $BROWSER); only its
  // exit status is collected, off the caller's thread, so that it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform
