#include "platform/processes.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// The kernel keeps at most this many bytes of a process name (TASK_COMM_LEN less its NUL).
constexpr std::size_t comm_max = 15;

// Reads a small file of a process's /proc folder whole; none when it cannot be opened. The folder
// is held open, so every read concerns the same process even if its number is reused meanwhile:
// once that process is gone, the files of the held folder cannot be opened any more.
std::optional<std::string> read_proc_file(int dir, const char* name) {
  Fd file(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Only the first word of a command line is wanted; stop before a huge one is read whole.
    if (out.size() >= 64 * 1024) break;
  }
  return out;
}

// The kernel writes a /proc link's target within one page.
std::optional<std::string> read_link(int dir, const char* name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string_view base_name(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

struct Stat {
  std::string comm;
  // Ended, or as good as ended: a zombie or dead, or without memory of its own. A killed process
  // gives up its memory (and with it its command line and executable link) a moment before it
  // becomes a zombie, and from then on it runs nothing. Kernel threads never have memory of their
  // own; they are no programs, so they count as ended too.
  bool ended = false;
};

// From "pid (comm) S ppid ... vsize ...". The name may itself hold ") ", so the last ")" ends it;
// the state is the first field after it and the size of the address space the 21st.
std::optional<Stat> read_stat(int dir) {
  auto stat = read_proc_file(dir, "stat");
  if (!stat) return std::nullopt;
  auto open = stat->find('(');
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (fields.size() < 21) {
    auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    auto stop = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, stop));
    rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
  }
  const std::string_view state = fields[0], vsize = fields[20];
  Stat out{stat->substr(open + 1, close - open - 1), false};
  out.ended = state == "Z" || state == "X" || state == "x" || vsize == "0";
  return out;
}

// The longer file name that a cut name begins: from the first word of the command line, else
// from the executable link.
std::optional<std::string> widen(int dir, const std::string& comm) {
  if (auto cmdline = read_proc_file(dir, "cmdline")) {
    std::string_view argv0(cmdline->data(), ::strnlen(cmdline->data(), cmdline->size()));
    auto name = base_name(argv0);
    if (name.size() > comm.size() && name.starts_with(comm)) return std::string(name);
  }
  if (auto target = read_link(dir, "exe")) {
    constexpr std::string_view deleted = " (deleted)";
    if (target->ends_with(deleted)) target->resize(target->size() - deleted.size());
    auto name = base_name(*target);
    if (name.size() > comm.size() && name.starts_with(comm)) return std::string(name);
  }
  return std::nullopt;
}

// The image name of the process whose /proc folder is held open as `dir`.
std::optional<std::string> image_name_in(int dir) {
  auto stat = read_stat(dir);
  if (!stat || stat->ended) return std::nullopt;
  if (stat->comm.size() < comm_max) return stat->comm;
  if (auto wide = widen(dir, stat->comm)) return wide;
  // Nothing longer was found: the name is fifteen bytes long, or the process has given up its
  // memory since the first look. A process never gets its memory back, so if it still has memory
  // now, it had it while its command line was read and the short name is the whole name.
  auto again = read_stat(dir);
  if (!again || again->ended) return std::nullopt;
  return stat->comm;
}

void reap_in_background(int pid) noexcept {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until we exit, which harms nothing else.
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

Result<int> start(const SpawnOptions& o, bool new_session) {
  std::vector<std::string> argv_s;
  argv_s.push_back(o.program.string());
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Our environment with the additions replacing any variable of the same name.
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : o.env_add)
      if (k == name) replaced = true;
    if (!replaced) env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env_add) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  FileActions fa;
  if (o.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.fa, o.working_dir->c_str()); rc != 0)
      return fail(os_error(rc));
  }
  // Descriptors of ours that lack close-on-exec (sockets, pipes of libraries) stay with us.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3); rc != 0) return fail(os_error(rc));

  Attributes at;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&at.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at.attr, &none);
  // Whatever we ignore or catch, the child starts with the ordinary dispositions.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&at.attr, &defaults);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, o.program.c_str(), &fa.fa, &at.attr, argv.data(), envp.data()); rc != 0)
    return fail(os_error(rc));
  return static_cast<int>(pid);
}

}  // namespace

struct ChildAccess {
  static ChildProcess make(int pid) { return ChildProcess(pid); }
};

std::optional<std::string> process_image_name(int pid) {
  if (pid <= 0) return std::nullopt;
  Fd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  return image_name_in(dir.get());
}

std::optional<bool> any_process(const std::function<bool(std::string_view)>& test) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    // A process may end between the listing and the read: it is simply not there.
    Fd dir(::openat(::dirfd(proc.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    if (auto name = image_name_in(dir.get()); name && test(*name)) return true;
  }
  return false;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_exit(std::exchange(other.m_exit, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    m_pid = std::exchange(other.m_pid, -1);
    m_exit = std::exchange(other.m_exit, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (m_pid > 0 && !m_exit) reap_in_background(m_pid);
  m_pid = -1;
}

Result<std::optional<int>> ChildProcess::poll() {
  if (m_exit) return m_exit;
  if (m_pid <= 0) return fail(os_error(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error(errno));
  if (r == 0) return std::optional<int>();
  m_exit = exit_code_of(status);
  return m_exit;
}

Result<int> ChildProcess::wait() {
  if (m_exit) return *m_exit;
  if (m_pid <= 0) return fail(os_error(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error(errno));
  m_exit = exit_code_of(status);
  return *m_exit;
}

Result<void> ChildProcess::kill() {
  // After the reap the number may already belong to another process.
  if (m_exit || m_pid <= 0) return {};
  if (::kill(m_pid, SIGKILL) != 0) return fail(os_error(errno));
  return {};
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  auto pid = start(options, false);
  if (!pid) return fail(pid.error());
  return ChildAccess::make(*pid);
}

Result<int> spawn_detached(const SpawnOptions& options) {
  auto pid = start(options, true);
  if (!pid) return fail(pid.error());
  reap_in_background(*pid);
  return *pid;
}

}  // namespace platform
