#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

// Other processes: the machine's process list by image name, and the children the program starts.
namespace platform {

// ---- The process list ----

// The image name of a live process: the file name of its executable as the kernel reports it
// ("comm"). The kernel cuts that name to 15 bytes, so a 15-byte name is widened to the longer
// file name that it begins, taken from the first word of the command line (split at "/" and "\",
// which is where a Wine process shows its ".exe" name) or else from the executable link.
// None when the process does not exist, has ended or cannot be read. A zombie counts as ended, and
// so does a process that has no memory left: one that is ending (its command line already gone) or
// a kernel thread. Whatever moment it is read in, an ending process answers its whole name or none.
std::optional<std::string> process_image_name(int pid);

// Walks the live processes in the order the system lists them and stops at the first whose image
// name passes `test`. Answers whether one did; none when the list itself cannot be read. Every
// call reads the list anew.
std::optional<bool> any_process(const std::function<bool(std::string_view image_name)>& test);

// ---- Child processes ----

struct SpawnOptions {
  std::filesystem::path program;                              // run as given: no PATH search, no shell
  std::vector<std::string> args;                              // the words after the program's own name
  std::optional<std::filesystem::path> working_dir;           // none: our own working folder
  std::vector<std::pair<std::string, std::string>> env_add;   // set on top of our own environment
};

// A child started by spawn. It is never left a zombie: one that is dropped before it was seen to
// end is reaped by a background thread when it ends. Not for use from two threads at once.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return m_pid; }

  // Looks without waiting: none while the child runs, else its exit code. A child ended by a signal
  // reports 128 + the signal number, as a shell would. Once ended, every later call repeats the code.
  // The error is the system's text.
  Result<std::optional<int>> poll();
  // Waits until the child ends; its exit code as poll gives it.
  Result<int> wait();
  // Ends the child at once (SIGKILL). Nothing happens when it has already been reaped.
  Result<void> kill();

 private:
  friend struct ChildAccess;
  explicit ChildProcess(int pid) : m_pid(pid) {}
  void release();

  int m_pid = -1;
  std::optional<int> m_exit;
};

// Starts a child with the standard handles and the environment of this process (plus env_add),
// signal dispositions at their defaults and no other open descriptor of ours. The error is the
// system's text, e.g. "No such file or directory (os error 2)"; a program that cannot be executed
// or a working folder that cannot be entered fails here, not later.
Result<ChildProcess> spawn(const SpawnOptions& options);

// Starts a program in a session of its own and lets it run on without us (it survives our exit and
// is reaped in the background should it end first). Answers its process id.
Result<int> spawn_detached(const SpawnOptions& options);

}  // namespace platform
