#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/opener.hpp"
#include "support/temp_env.hpp"
#include "support/async.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool wait_for_file(const fs::path& p) {
  return testsupport::eventually([&] { return fs::exists(p); }, 20000ms);
}

// A browser that records how it was started and what it holds open, then waits for a file.
class Opener : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION", "XDG_SESSION_DESKTOP"})
      unsetenv(v);
    fs::path script = dir.path() / "browser";
    std::ofstream(script) << "#!/bin/sh\n"
                             "out=\"$(dirname \"$0\")\"\n"
                             "printf '%s' \"$#\" > \"$out/argc\"\n"
                             "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$out/fds\"\n"
                             "printf '%s' \"$1\" > \"$out/arg.tmp\" && mv \"$out/arg.tmp\" \"$out/arg\"\n"
                             "while [ ! -e \"$out/release\" ]; do sleep 0.02; done\n"
                             "echo > \"$out/done\"\n";
    fs::permissions(script, fs::perms::owner_all);
    setenv("BROWSER", script.c_str(), 1);
  }
  // A browser that was started must end before its folder goes.
  void TearDown() override {
    std::ofstream(dir.path() / "release") << "";
    if (fs::exists(dir.path() / "arg")) {
      EXPECT_TRUE(wait_for_file(dir.path() / "done"));
    }
  }

  testsupport::TempDir dir;
};

}  // namespace

TEST_F(Opener, HandsTheUrlOverAsOneArgumentWithoutAShell) {
  const std::string url = "https://example.invalid/p?a=1&b=$(touch pwned)`id`;x y'\"|z";
  ASSERT_TRUE(platform::open_url(url).has_value());
  ASSERT_TRUE(wait_for_file(dir.path() / "arg"));
  EXPECT_EQ(testsupport::read_text_or_empty(dir.path() / "arg"), url);
  EXPECT_EQ(testsupport::read_text_or_empty(dir.path() / "argc"), "1");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST_F(Opener, ReturnsWithoutWaitingForTheBrowser) {
  ASSERT_TRUE(platform::open_url("http://127.0.0.1:9/").has_value());
  ASSERT_TRUE(wait_for_file(dir.path() / "arg"));
  // The browser is still running (it waits for "release"), and the call has long returned.
  EXPECT_FALSE(fs::exists(dir.path() / "done"));
  std::ofstream(dir.path() / "release") << "";
  EXPECT_TRUE(wait_for_file(dir.path() / "done"));
}

TEST_F(Opener, BrowserInheritsNoSocketOfTheProgram) {
  // Asio opens sockets without close-on-exec; a browser that kept this one would hold the port.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  char link[256] = {};
  std::string fd_path = "/proc/self/fd/" + std::to_string(acceptor.native_handle());
  ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  std::string socket_name(link, static_cast<std::size_t>(n));
  ASSERT_TRUE(socket_name.starts_with("socket:[")) << socket_name;

  ASSERT_TRUE(platform::open_url("http://127.0.0.1:9/").has_value());
  ASSERT_TRUE(wait_for_file(dir.path() / "arg"));
  std::string fds = testsupport::read_text_or_empty(dir.path() / "fds");
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(fds.find(socket_name), std::string::npos) << fds;
}

TEST_F(Opener, ReportsAHandlerThatCannotStart) {
  const char* saved = std::getenv("PATH");
  std::string path = saved ? saved : "";
  setenv("PATH", (dir.path() / "nothing-here").c_str(), 1);
  auto r = platform::open_url("https://example.invalid/");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot start xdg-open: No such file or directory");
}

TEST_F(Opener, HandlerStartedWithoutAThreadToSpareIsStillSuccess) {
  // The task limit counts every process of the user; only a user that nothing else runs as keeps
  // the count still between measuring it and using it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the attempt as a user of its own";
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // It keeps running so that it still counts against the limit when the thread is asked for.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexec /bin/sleep 1\n";
  fs::permissions(bin / "xdg-open", fs::perms::all);
  fs::permissions(dir.path(), fs::perms::all);
  // In a child as an ordinary user (root is not held to the limit) with room for exactly one more
  // task: the handler starts, the thread that would wait for it cannot.
  auto attempt = [&bin] {
    if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
    setenv("PATH", bin.c_str(), 1);
    // The lowest limit under which a fork still succeeds leaves room for exactly one more task.
    rlimit lim{};
    if (getrlimit(RLIMIT_NPROC, &lim) != 0) std::_Exit(3);
    for (rlim_t room = 1;; ++room) {
      lim.rlim_cur = room;
      if (setrlimit(RLIMIT_NPROC, &lim) != 0) std::_Exit(3);
      pid_t probe = fork();
      if (probe == 0) std::_Exit(0);
      if (probe > 0) {
        waitpid(probe, nullptr, 0);
        break;
      }
      if (errno != EAGAIN || room > 100000) std::_Exit(4);
    }
    auto r = platform::open_url("https://example.invalid/");
    std::fprintf(stderr, "%s\n", r ? "started" : r.error().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "^started\n$");
}
