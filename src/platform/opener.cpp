#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

Result<void> open_url(std::string_view url) {
  std::string program = "xdg-open";
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};
  // The browser may outlive the program; it must not inherit the program's sockets and files
  // (a listening socket kept open by it would hold its port after the program let it go).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start xdg-open: " + std::string(std::strerror(rc)));
  // The handler may run for as long as the browser does (xdg-open waits for $BROWSER); only its
  // exit status is collected, off the caller's thread, so that it leaves no zombie behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The handler has started all the same; without a thread to wait for it, it stays a zombie
    // until the program ends, which beats throwing out of a call that did what it was asked.
  }
  return {};
}

}  // namespace platform
