#include "platform/processes.hpp"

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

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Reads a small /proc file whole; none when it cannot be opened.
std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Only the first word of a command line is wanted; stop before a huge one is read whole.
    if (out.size() >= 64 * 1024) break;
  }
  ::close(fd);
  return out;
}

std::string_view base_name(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// From "pid (comm) S ...": the name and whether the process still runs. The name may itself hold
// ") ", so the last ")" ends it.
std::optional<std::string> live_comm(int pid) {
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto open = stat->find('(');
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (close + 2 < stat->size()) {
    char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  }
  return stat->substr(open + 1, close - open - 1);
}

std::optional<std::string> widen(int pid, const std::string& comm) {
  std::string dir = "/proc/" + std::to_string(pid);
  if (auto cmdline = read_proc_file(dir + "/cmdline")) {
    std::string_view argv0(cmdline->data(), ::strnlen(cmdline->data(), cmdline->size()));
    auto name = base_name(argv0);
    if (name.size() > comm.size() && name.starts_with(comm)) return std::string(name);
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec) {
    std::string target = exe.string();
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    auto name = base_name(target);
    if (name.size() > comm.size() && name.starts_with(comm)) return std::string(name);
  }
  return std::nullopt;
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
  auto comm = live_comm(pid);
  if (!comm) return std::nullopt;
  if (comm->size() == comm_max)
    if (auto wide = widen(pid, *comm)) return wide;
  return comm;
}

std::optional<bool> any_process(const std::function<bool(std::string_view)>& test) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::nullopt;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    // A process may end between the listing and the read: it is simply not there.
    if (auto name = process_image_name(static_cast<int>(pid)); name && test(*name)) return true;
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
