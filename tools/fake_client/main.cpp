// A stand-in for the game client, for tests: installed as "Marrowgate.exe" in a client folder, it
// does what the launcher relies on the real client to do and records how it was started.
//
// Modes, chosen by the arguments:
//   "-mgxprepare" present   preparation run: rewrites the file named by MGX_PROGRESS_FILE once per
//                           `progress` line of the configuration, then ends with `prepare_exit`.
//   "+connect" present      play run: stays alive until told to end (the stop file appears, or
//                           SIGTERM/SIGINT), then ends with `play_exit`.
//   "-fakegame" PID         a game process started by the play run PID (see `game_process`); ends
//                           with that run, on its own stop file, or on SIGTERM/SIGINT.
//   anything else           ends at once with 64 (65: the configuration holds a bad number).
//
// Configuration: the file named by MGX_FAKE_CLIENT_CONFIG, else "fake-client.conf" beside the
// executable; missing means all defaults. One key=value per line; "#" starts a comment line.
//   progress=TEXT       one whole rewrite of the progress file, in order; in TEXT "\n" is a line feed,
//                       "\r" a carriage return and "\\" a backslash (so "stage=download\ndone=5")
//   step_ms=N           wait before each rewrite and before the preparation run ends (default 100)
//   prepare_exit=N      exit code of the preparation run (default 0; 3 means cancelled)
//   play_exit=N         exit code of the play run when told to end (default 0)
//   stop_file=PATH      the play run ends when this file exists (default "fake-client.stop" beside
//                       the executable); the game process watches PATH + ".game"
//   game_process=NAME   the play run also starts a copy of itself named NAME beside the executable
//                       (e.g. "Marrowgate_b3258_GTAProcess.exe") and ends it when it ends
//   game_window=TITLE   the game process opens a window titled TITLE on $DISPLAY (none when there
//                       is no display) and records the keys it receives
//   game_window_pid=0   the window leaves out _NET_WM_PID (the X server alone knows its process)
//   keys=PATH           where the game window records (default "fake-game-keys.txt" beside the
//                       executable): "window 0x…" once mapped, then "press NAME"/"release NAME"
//   record=PATH         where runs are recorded (default "fake-client-runs.jsonl" beside the executable)
//
// Every run first appends one JSON line to the record file (once it is recorded, SIGTERM is handled):
//   {"mode": "prepare"|"play"|"game"|"other", "pid": N, "args": [...], "cwd": "...",
//    "MGX_PROGRESS_FILE": text or null, "CitizenFX_NoTenUI": text or null}
// Progress rewrites go through a temporary file and a rename, so a reader never sees half a file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "game_window.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_told_to_end = 0;

void on_end_signal(int) { g_told_to_end = 1; }

struct Config {
  std::vector<std::string> progress;
  int step_ms = 100;
  int prepare_exit = 0;
  int play_exit = 0;
  fs::path stop_file;
  std::string game_process;
  std::string game_window;
  bool game_window_pid = true;
  fs::path keys;
  fs::path record;
};

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n' || n == 'r' || n == '\\') {
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Config load_config(const fs::path& exe_dir) {
  Config c;
  c.stop_file = exe_dir / "fake-client.stop";
  c.record = exe_dir / "fake-client-runs.jsonl";
  c.keys = exe_dir / "fake-game-keys.txt";
  const char* named = std::getenv("MGX_FAKE_CLIENT_CONFIG");
  std::ifstream in(named ? fs::path(named) : exe_dir / "fake-client.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "progress")
      c.progress.push_back(unescape(value));
    else if (key == "step_ms")
      c.step_ms = std::stoi(value);
    else if (key == "prepare_exit")
      c.prepare_exit = std::stoi(value);
    else if (key == "play_exit")
      c.play_exit = std::stoi(value);
    else if (key == "stop_file")
      c.stop_file = value;
    else if (key == "game_process")
      c.game_process = value;
    else if (key == "game_window")
      c.game_window = value;
    else if (key == "game_window_pid")
      c.game_window_pid = std::stoi(value) != 0;
    else if (key == "keys")
      c.keys = value;
    else if (key == "record")
      c.record = value;
    else
      std::cerr << "fake_client: unknown key " << key << "\n";
  }
  return c;
}

nlohmann::json env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v ? nlohmann::json(v) : nlohmann::json(nullptr);
}

void record_run(const Config& c, const std::string& mode, int argc, char** argv) {
  nlohmann::json j;
  j["mode"] = mode;
  j["pid"] = static_cast<int>(::getpid());
  j["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) j["args"].push_back(argv[i]);
  std::error_code ec;
  j["cwd"] = fs::current_path(ec).string();
  j["MGX_PROGRESS_FILE"] = env_or_null("MGX_PROGRESS_FILE");
  j["CitizenFX_NoTenUI"] = env_or_null("CitizenFX_NoTenUI");
  // One write on an append handle keeps lines whole when runs overlap.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(c.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void write_whole(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".fake-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
}

int prepare_run(const Config& c) {
  const char* progress = std::getenv("MGX_PROGRESS_FILE");
  for (const auto& content : c.progress) {
    sleep_ms(c.step_ms);
    if (progress) write_whole(progress, content);
  }
  sleep_ms(c.step_ms);
  return c.prepare_exit;
}

bool file_there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

pid_t start_game_process(const fs::path& self, const Config& c) {
  fs::path copy = self.parent_path() / c.game_process;
  std::error_code ec;
  fs::copy_file(self, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "fake_client: cannot place " << copy << ": " << ec.message() << "\n";
    return -1;
  }
  // The game learns its play run's number from us: asking for its parent later could already
  // give the adoptive one, should the play run have died in between.
  std::string path = copy.string(), flag = "-fakegame", parent = std::to_string(::getpid());
  char* argv[] = {path.data(), flag.data(), parent.data(), nullptr};
  // Started with the end signals held back, so that an early stop still finds it able to record
  // its run and end cleanly (main lets them through once its handler is in place).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  posix_spawnattr_setsigmask(&attr, &held);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int play_run(const fs::path& self, const Config& c) {
  pid_t game = c.game_process.empty() ? -1 : start_game_process(self, c);
  while (!g_told_to_end && !file_there(c.stop_file)) sleep_ms(20);
  if (game > 0) {
    ::kill(game, SIGTERM);
    int status = 0;
    ::waitpid(game, &status, 0);
  }
  return c.play_exit;
}

int game_run(const Config& c, pid_t parent) {
  fs::path stop = c.stop_file;
  stop += ".game";
  std::unique_ptr<fake_client::GameWindow> window;
  if (!c.game_window.empty()) window = fake_client::GameWindow::open(c.game_window, c.game_window_pid, c.keys);
  while (!g_told_to_end && !file_there(stop) && ::getppid() == parent) {
    if (window)
      window->pump(20);
    else
      sleep_ms(20);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &ends, nullptr);

  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv[0]);
  Config c;
  try {
    c = load_config(self.parent_path());
  } catch (const std::exception& e) {
    std::cerr << "fake_client: bad configuration: " << e.what() << "\n";
    return 65;
  }

  std::string mode = "other";
  pid_t play_run_pid = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-mgxprepare") mode = "prepare";
    if (a == "+connect" && mode == "other") mode = "play";
    if (a == "-fakegame") {
      mode = "game";
      if (i + 1 < argc) play_run_pid = static_cast<pid_t>(std::atoi(argv[i + 1]));
    }
  }
  record_run(c, mode, argc, argv);
  if (mode == "prepare") return prepare_run(c);
  if (mode == "play") return play_run(self, c);
  if (mode == "game") return game_run(c, play_run_pid);
  return 64;
}
