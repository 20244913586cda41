#pragma once

// The benchmarks time each program, ours and the standard tools alike, as a child process of its
// own and report our child's peak resident memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct ChildResult {
  double seconds;
  long peak_kib;
  int status;
};

// Where run_child asks our own children to leave their peak. The kernel's figure for a child
// (wait4's ru_maxrss) also counts the pages of the parent it was forked from, and a benchmark's
// parent holds its loopback server's buffers: hundreds of MiB that are not the child's.
inline constexpr const char* peak_file_env = "MGX_BENCH_PEAK_FILE";

// Called by a benchmark's own child as it ends: the peak of this program's own memory.
inline void write_own_peak() {
  const char* out = std::getenv(peak_file_env);
  if (!out || !*out) return;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) {
      std::ofstream(out) << std::strtol(line.c_str() + 6, nullptr, 10) << "\n";
      return;
    }
}

// Runs argv as a child with env_extra added (and its standard output in `out` when given), waits
// for it and reports its time, its peak resident memory and its wait status.
inline ChildResult run_child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {},
                             const std::filesystem::path& out = {}) {
  const std::filesystem::path peak_file =
      std::filesystem::temp_directory_path() / ("mgx-bench-peak-" + std::to_string(::getpid()));
  std::filesystem::remove(peak_file);
  const std::string peak_env = std::string(peak_file_env) + "=" + peak_file.string();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::putenv(const_cast<char*>(peak_env.c_str()));
    for (const auto& kv : env_extra) ::putenv(const_cast<char*>(kv.c_str()));
    if (!out.empty() && !std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) < 0) {
    std::perror("wait4");
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = ru.ru_maxrss;
  if (std::ifstream own(peak_file); own >> peak) std::filesystem::remove(peak_file);
  return {seconds, peak, status};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
