// Start-up of the launcher against a minimal GTK + WebKitGTK program serving the same page from
// memory, measured in the same run on the same X server, alternating which goes first:
//  - time from exec to the page's first script run (the native side notes the moment the page's
//    message arrives, on the monotonic clock shared by all processes);
//  - resident memory of all the program's processes (UI, web, network, sandbox helpers) once the
//    page has loaded and settled.
// Prints the medians and both ratios (launcher / minimal). Runs under its own Xvfb; the
// launcher's outgoing requests go to a closed loopback proxy, so nothing leaves the machine.
//
//   bench_startup [--runs N] [--settle-ms N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_startup: %s\n", msg.c_str());
  std::exit(2);
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::vector<int> tree(int root) {
  auto p = parents();
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : p)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Sample {
  double startup_ms;
  double rss_mib;
  std::size_t processes;
};

struct Env {
  std::string display;
  fs::path home;
  unsigned short dead_port;
};

pid_t start(const char* program, const Env& env, int out_fd) {
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::setpgid(0, 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(env.dead_port);
    ::setenv("DISPLAY", env.display.c_str(), 1);
    ::setenv("HOME", env.home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (env.home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (env.home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (env.home / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::setenv(v, proxy.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(program, program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

Sample measure(const char* program, const Env& env, int settle_ms) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  const long long t0 = now_ns();
  pid_t pid = start(program, env, fds[1]);
  ::close(fds[1]);
  std::string got;
  std::optional<long long> ready;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!ready && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (auto pos = got.find("READY "); pos != std::string::npos && got.find('\n', pos) != std::string::npos)
      ready = std::atoll(got.c_str() + pos + 6);
  }
  ::close(fds[0]);
  if (!ready) {
    ::kill(-pid, SIGKILL);
    die(std::string(program) + ": the page never ran its script");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  auto procs = tree(pid);
  long kib = 0;
  for (int p : procs) kib += rss_kib(p);
  // The whole tree goes: the program's group and any helper that left it.
  ::kill(-pid, SIGKILL);
  for (int p : procs) ::kill(p, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return Sample{(*ready - t0) / 1e6, kib / 1024.0, procs.size()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, settle_ms = 1500;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--settle-ms" && i + 1 < argc) settle_ms = std::atoi(argv[++i]);
    else die("usage: bench_startup [--runs N] [--settle-ms N]");
  }
  char tmpl[] = "/tmp/mgx-bench-startup-XXXXXX";
  if (!::mkdtemp(tmpl)) die("no temporary folder");
  Env env{"", tmpl, 0};
  {
    // A loopback port that nothing listens on: the launcher's proxy.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    env.dead_port = ntohs(a.sin_port);
    ::close(s);
  }
  pid_t xvfb = -1;
  for (int n = 700; n < 800 && xvfb < 0; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::string d = ":" + std::to_string(n);
      ::execl("/usr/bin/Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      xvfb = pid;
      env.display = ":" + std::to_string(n);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (xvfb < 0) die("no X server could be started");

  // One run of each first, not counted: file caches and the font cache warm up for both.
  measure(MGX_BENCH_LAUNCHER, env, 200);
  measure(MGX_BENCH_MINIMAL, env, 200);
  std::vector<double> lt, lm, mt, mm;
  std::size_t lp = 0, mp = 0;
  for (int r = 0; r < runs; ++r) {
    bool launcher_first = r % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      bool launcher = (k == 0) == launcher_first;
      Sample s = measure(launcher ? MGX_BENCH_LAUNCHER : MGX_BENCH_MINIMAL, env, settle_ms);
      (launcher ? lt : mt).push_back(s.startup_ms);
      (launcher ? lm : mm).push_back(s.rss_mib);
      (launcher ? lp : mp) = s.processes;
      std::printf("run %d %-8s start %7.1f ms  rss %7.1f MiB  processes %zu\n", r + 1, launcher ? "launcher" : "minimal",
                  s.startup_ms, s.rss_mib, s.processes);
    }
  }
  ::kill(xvfb, SIGKILL);
  ::waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  fs::remove_all(tmpl, ec);

  const double t_l = median(lt), t_m = median(mt), m_l = median(lm), m_m = median(mm);
  std::printf("\nmedian of %d runs\n", runs);
  std::printf("exec to first script: launcher %.1f ms, minimal %.1f ms, ratio %.3f (target <= 1.15)\n", t_l, t_m, t_l / t_m);
  std::printf("resident memory:      launcher %.1f MiB (%zu processes), minimal %.1f MiB (%zu processes), ratio %.3f (target <= 1.15)\n",
              m_l, lp, m_m, mp, m_l / m_m);
  return 0;
}
