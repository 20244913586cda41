#pragma once
// Drives the real program under Xvfb through WebKitWebDriver (plain W3C WebDriver over HTTP).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/processes.hpp"
#include "support/temp_env.hpp"
#include "support/x_server.hpp"

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline fs::path build_dir() {
  const char* b = std::getenv("MGX_BUILD_DIR");
  return b ? fs::path(b) : fs::current_path().parent_path();
}

// A free TCP port on the loopback interface (the kernel's choice).
inline unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs a command and answers its standard output (for the X utilities).
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// A process's parent, from /proc/PID/stat; none once it is gone.
inline std::optional<int> process_parent(int pid) {
  const std::string stat = testsupport::read_text_or_empty("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');  // the name before it may hold anything
  int parent = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1)
    return std::nullopt;
  return parent;
}

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

using XServer = testsupport::XServer;

// Counts connection attempts on a loopback port and reads their first line: the program's proxy,
// so that nothing it asks for leaves the machine and the test can see what it asked for.
class LoopbackSink {
 public:
  LoopbackSink() : m_acceptor(m_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~LoopbackSink() {
    m_io.stop();
    m_thread.join();
  }
  unsigned short port() const { return m_acceptor.local_endpoint().port(); }
  std::vector<std::string> first_lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  void accept() {
    m_acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<asio::streambuf>();
      asio::async_read_until(*sock, *buf, "\r\n", [this, sock, buf](std::error_code, std::size_t) {
        std::istream in(buf.get());
        std::string line;
        std::getline(in, line);
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
      });
      accept();
    });
  }
  asio::io_context m_io;
  asio::ip::tcp::acceptor m_acceptor;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// The program the tests drive: the launcher's start-up with the test commands of e2e_main.cpp.
inline fs::path e2e_program() { return build_dir() / "tests" / "e2e" / "marrowgate-e2e"; }
// The same program built with the chat service and the file storage at http://127.0.0.1:PORT
// (tests/e2e/CMakeLists.txt), for the tests that sign in through the page.
inline fs::path e2e_loopback_program() { return build_dir() / "tests" / "e2e" / "marrowgate-e2e-loopback"; }
inline constexpr unsigned short e2e_loopback_port = MGX_E2E_LOOPBACK_PORT;

// One WebDriver session on the program started by WebKitWebDriver with --automation. The program
// runs through a small wrapper that records its standard error and its exit code.
class Shell {
 public:
  explicit Shell(const testsupport::IsolatedEnv& env, std::vector<std::string> extra_args = {},
                 const fs::path& program = e2e_program(),
                 testsupport::WindowManager wm = testsupport::WindowManager::none)
      : Shell(env.root() / "e2e", std::move(extra_args), program, wm) {}
  // The same with the program's output and exit code kept in `dir` (for programs other than the
  // tests: the demo's driver).
  Shell(fs::path dir, std::vector<std::string> extra_args, const fs::path& program,
        testsupport::WindowManager wm = testsupport::WindowManager::none)
      : m_x(wm), m_dir(std::move(dir)) {
    if (!m_x.ok()) {
      m_error = "no X server could be started: " + m_x.error();
      return;
    }
    fs::create_directories(m_dir);
    const fs::path wrapper = m_dir / "program.sh";
    testsupport::write_text(wrapper, "#!/bin/sh\necho $$ >\"" + (m_dir / "wrapper.pid").string() + "\"\n\"" + program.string() +
                                         "\" \"$@\" 2>>\"" + (m_dir / "stderr.txt").string() + "\"\necho $? >\"" +
                                         (m_dir / "rc.txt").string() + "\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    std::vector<std::string> args = {"--automation"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());

    // Both ports the driver depends on are found free a moment before they are taken: the driver's
    // own (ours) and the one it gives the program for its inspector (the driver's choice). On a busy
    // machine another connection may take either in between, and the driver then waits minutes for
    // a program it can never reach. Such a start is abandoned and made again.
    for (int attempt = 1; attempt <= 3 && m_session.empty(); ++attempt) {
      if (attempt > 1) abandon_start(attempt - 1);
      start_session(wrapper, args);
    }
  }

  ~Shell() {
    if (!m_session.empty()) end();
    if (m_driver) (void)m_driver->kill();
  }

  bool ok() const { return !m_session.empty(); }
  const std::string& error() const { return m_error; }
  const std::string& display() const { return m_x.display(); }
  const std::vector<std::string> proxy_requests() { return m_proxy.first_lines(); }
  // How many starts were abandoned before the session began.
  int abandoned_starts() const { return m_abandoned; }

  // Runs `body` as an async script: it gets `done` (call it with the result) in scope.
  Json run(const std::string& body, const Json& args = Json::array()) {
    Json req = {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", args}};
    auto r = post("/session/" + m_session + "/execute/async", req);
    if (!r) return Json{{"error", "no answer"}};
    return (*r)["value"];
  }
  Json get(const std::string& path) {
    auto res = m_http->Get(("/session/" + m_session + path).c_str());
    if (!res) return Json{{"error", "no answer"}};
    auto v = Json::parse(res->body, nullptr, false);
    return v.is_discarded() ? Json{{"error", res->body}} : v["value"];
  }
  std::optional<Json> post(const std::string& path, const Json& body) {
    auto res = m_http->Post(path.c_str(), body.dump(), "application/json");
    if (!res) return std::nullopt;
    auto v = Json::parse(res->body, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  }
  // A command of this session ("/url", "/window/rect"): its value.
  Json command(const std::string& path, const Json& body) {
    auto r = post("/session/" + m_session + path, body);
    return r ? (*r)["value"] : Json{{"error", "no answer"}};
  }
  void navigate(const std::string& url) { command("/url", {{"url", url}}); }

  // A screenshot of the page, after two animation frames so that it shows the current frame.
  std::string screenshot_png() {
    run("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    Json v = get("/screenshot");
    if (!v.is_string()) return {};
    std::string b64 = v.get<std::string>();
    std::string out;
    int val = 0, bits = -8;
    for (unsigned char c : b64) {
      int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
      if (d < 0) continue;
      val = (val << 6) | d;
      bits += 6;
      if (bits >= 0) {
        out += static_cast<char>((val >> bits) & 0xff);
        bits -= 8;
      }
    }
    return out;
  }

  // Ends the session (the driver closes the window, which ends the program) and answers the
  // program's exit code once it has ended.
  std::optional<int> end() {
    if (!m_session.empty()) {
      m_http->Delete(("/session/" + m_session).c_str());
      m_session.clear();
    }
    const fs::path rc = m_dir / "rc.txt";
    if (!wait_until([&] { return fs::exists(rc) && fs::file_size(rc) > 0; }, 60s)) return std::nullopt;
    return std::stoi(testsupport::read_text(rc));
  }
  std::string stderr_text() const {
    std::error_code ec;
    return fs::exists(m_dir / "stderr.txt", ec) ? testsupport::read_text(m_dir / "stderr.txt") : "";
  }
  // The pages' console lines (a driven program writes them to its standard error): script errors,
  // refused loads ("CONSOLE SECURITY ERROR ..."), console.error calls, failed loads.
  std::vector<std::string> console_lines() const {
    std::vector<std::string> out;
    const std::string text = stderr_text();
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      if (line.find("CONSOLE ") != std::string::npos) out.push_back(std::move(line));
      pos = nl + 1;
    }
    return out;
  }

  // Saves a screenshot of the window under the build folder's "screenshots" for people to look at.
  std::string save_screenshot(const std::string& name) {
    std::string png = screenshot_png();
    if (png.size() > 8) {
      fs::create_directories(build_dir() / "screenshots");
      testsupport::write_text(build_dir() / "screenshots" / (name + ".png"), png);
    }
    return png;
  }

  // Toplevel X windows whose name is `title`: "0x... WxH+X+Y" lines of xwininfo.
  std::vector<std::string> x_windows(const std::string& title) {
    std::vector<std::string> out;
    std::string tree = command_output("DISPLAY=" + display() + " xwininfo -root -children 2>/dev/null");
    std::size_t pos = 0;
    while ((pos = tree.find("\"" + title + "\"", pos)) != std::string::npos) {
      std::size_t start = tree.rfind('\n', pos);
      std::size_t end = tree.find('\n', pos);
      out.push_back(tree.substr(start + 1, end - start - 1));
      pos = end;
    }
    return out;
  }

 private:
  // One start: a driver on a port of its own, and a session on the program it starts.
  void start_session(const fs::path& wrapper, const std::vector<std::string>& args) {
    unsigned short port = free_port();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(m_proxy.port());
    auto driver = platform::spawn({"/usr/bin/WebKitWebDriver",
                                   {"--port=" + std::to_string(port), "--host=127.0.0.1"},
                                   {},
                                   {{"DISPLAY", m_x.display()},
                                    {"http_proxy", proxy},
                                    {"https_proxy", proxy},
                                    {"HTTP_PROXY", proxy},
                                    {"HTTPS_PROXY", proxy},
                                    {"no_proxy", "127.0.0.1,localhost"},
                                    {"NO_PROXY", "127.0.0.1,localhost"}}});
    if (!driver) {
      m_error = "WebKitWebDriver: " + driver.error();
      return;
    }
    m_driver.emplace(std::move(*driver));
    m_http = std::make_unique<httplib::Client>("127.0.0.1", port);
    // Longer than the driver's script timeout below: a script still running on a loaded machine
    // ends with the driver's own answer, never with the test giving up on the reply first.
    m_http->set_read_timeout(150, 0);
    if (!wait_until([&] { return static_cast<bool>(m_http->Get("/status")); }, 15s)) {
      m_error = "WebKitWebDriver did not answer";
      return;
    }
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", wrapper.string()}, {"args", args}}}}}}}};
    // The driver answers only once it has reached the program; meanwhile the program's own report
    // that its inspector found the port taken shows the wait to be in vain.
    auto pending = std::async(std::launch::async, [&] { return post("/session", caps); });
    while (pending.wait_for(100ms) != std::future_status::ready) {
      if (stderr_text().find("Failed to start remote inspector server") != std::string::npos) {
        m_error = "the program's inspector could not take its port: " + stderr_text();
        (void)m_driver->kill();
        pending.wait();
        return;
      }
    }
    auto r = pending.get();
    if (!r || !(*r)["value"].is_object() || !(*r)["value"]["sessionId"].is_string()) {
      m_error = "no session: " + (r ? r->dump() : std::string("no answer")) + " " + stderr_text();
      return;
    }
    m_session = (*r)["value"]["sessionId"].get<std::string>();
    // Scripts that wait on the program (a whole Join with its pauses) may take longer than the
    // driver's default of 30 s.
    command("/timeouts", {{"script", 120000}});
  }

  // Ends what a failed start left running: the driver, the wrapper and the program under it. The
  // wrapper goes before it can report the program's end, so that only the start that succeeds
  // leaves an exit code; the abandoned start's output is kept beside, for the record.
  void abandon_start(int n) {
    ++m_abandoned;
    if (m_driver) (void)m_driver->kill();
    m_driver.reset();
    const fs::path pid_file = m_dir / "wrapper.pid";
    const int wrapper_pid = std::atoi(testsupport::read_text_or_empty(pid_file).c_str());
    if (wrapper_pid > 0) {
      std::vector<int> children;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (process_parent(std::stoi(name)) == wrapper_pid) children.push_back(std::stoi(name));
      }
      ::kill(wrapper_pid, SIGKILL);
      for (int child : children) ::kill(child, SIGKILL);
      // Dead (a zombie or gone) before its exit-code file is cleared: a write under way finishes first.
      wait_until([&] { return !platform::process_image_name(wrapper_pid); }, 10s);
    }
    std::error_code ec;
    fs::remove(pid_file, ec);
    fs::remove(m_dir / "rc.txt", ec);
    fs::rename(m_dir / "stderr.txt", m_dir / ("stderr-abandoned-" + std::to_string(n) + ".txt"), ec);
  }

  XServer m_x;
  fs::path m_dir;
  LoopbackSink m_proxy;
  std::optional<platform::ChildProcess> m_driver;
  std::unique_ptr<httplib::Client> m_http;
  std::string m_session;
  std::string m_error;
  int m_abandoned = 0;
};

// xprop on the shell's X server, its output and errors as one text.
inline std::string xprop(const Shell& s, const std::string& args) {
  return command_output("DISPLAY=" + s.display() + " xprop " + args + " 2>&1");
}

// The X id of the managed window titled "Marrowgate" (with a window manager); empty when none.
inline std::string main_window(const Shell& s) {
  std::string list = xprop(s, "-root _NET_CLIENT_LIST");
  for (std::size_t pos = 0; (pos = list.find("0x", pos)) != std::string::npos;) {
    std::size_t end = list.find_first_of(", \n", pos);
    std::string id = list.substr(pos, end - pos);
    if (xprop(s, "-id " + id + " _NET_WM_NAME").find("\"Marrowgate\"") != std::string::npos) return id;
    pos = end;
  }
  return {};
}

// Whether the window manager shows the window as minimised.
inline bool minimised(const Shell& s, const std::string& id) {
  return xprop(s, "-id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

// The X id of the stand-in game's window once it has been mapped (the stand-in writes it first in
// its key log in the client folder); empty until then.
inline std::string game_window_id(const fs::path& client) {
  const std::string keys = testsupport::read_text_or_empty(client / "fake-game-keys.txt");
  if (!keys.starts_with("window ")) return {};
  return keys.substr(7, keys.find('\n') - 7);
}

}  // namespace e2e
