#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_client/fake_client.hpp"
#include "platform/processes.hpp"
#include "support/temp_env.hpp"
#include "support/async.hpp"

namespace fs = std::filesystem;
using platform::SpawnOptions;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

using testsupport::eventually;

namespace {


// /bin/sleep under another file name, so that the process list shows that name.
fs::path sleeper(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file("/bin/sleep", dir / name, fs::copy_options::overwrite_existing);
  return dir / name;
}

platform::ChildProcess must_spawn(SpawnOptions o) {
  auto c = platform::spawn(o);
  if (!c) throw std::runtime_error("spawn failed: " + c.error());
  return std::move(*c);
}

// The kernel lets a starting process run before its new command line is in place, so a name is
// awaited rather than read once.
::testing::AssertionResult has_name(int pid, const std::string& want) {
  std::optional<std::string> seen;
  eventually([&] { return (seen = platform::process_image_name(pid)) == want; });
  if (seen == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "image name " << seen.value_or("<none>") << ", wanted " << want;
}

// One field of /proc/PID/status, e.g. "SigIgn".
std::string status_field(int pid, const std::string& key) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  auto start = text.find_first_not_of(" \t", at + key.size() + 2);
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ChildProcess, HandsOverArgumentsWorkingFolderAndEnvironmentWithoutAShell) {
  TempDir dir;
  auto exe = fake_client::install(dir.path() / "client", "", "stand-in");
  TempDir cwd;
  setenv("MGX_PROGRESS_FILE", "inherited-value-to-be-replaced", 1);
  setenv("CitizenFX_NoTenUI", "inherited", 1);
  const std::vector<std::string> args = {"plain", "with space", "$HOME", "a;b|c", "'quoted'", "", "*"};
  SpawnOptions o{exe, args, cwd.path(), {{"MGX_PROGRESS_FILE", "/tmp/x y/progress.txt"}}};
  auto child = must_spawn(o);
  auto code = child.wait();
  unsetenv("MGX_PROGRESS_FILE");
  unsetenv("CitizenFX_NoTenUI");
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 64) << "the stand-in ends with 64 when it is neither prepared nor played";

  auto runs = fake_client::runs(dir.path() / "client");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(runs[0]["cwd"], cwd.path().string());
  EXPECT_EQ(runs[0]["MGX_PROGRESS_FILE"], "/tmp/x y/progress.txt");
  EXPECT_EQ(runs[0]["CitizenFX_NoTenUI"], "inherited");
  EXPECT_EQ(runs[0]["pid"], child.pid());
}

TEST(ChildProcess, ReportsExitCodes) {
  struct Case {
    std::string script;
    int expected;
  };
  const std::vector<Case> cases = {{"exit 0", 0}, {"exit 3", 3}, {"exit 5", 5}, {"exit 255", 255},
                                   {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    auto child = must_spawn({"/bin/sh", {"-c", c.script}, std::nullopt, {}});
    std::optional<int> code;
    ASSERT_TRUE(eventually([&] {
      auto r = child.poll();
      EXPECT_TRUE(r) << r.error();
      if (r && *r) code = **r;
      return code.has_value();
    })) << c.script;
    EXPECT_EQ(code, c.expected) << c.script;
    // Once seen, the code stays; waiting again does not fail on the reaped child.
    auto again = child.poll();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::optional<int>(c.expected));
    EXPECT_EQ(child.wait(), c.expected);
  }
}

TEST(ChildProcess, PollDoesNotWaitAndKillEndsTheChild) {
  TempDir dir;
  auto child = must_spawn({sleeper(dir.path(), "sleep-a-while"), {"30"}, std::nullopt, {}});
  auto first = child.poll();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::nullopt);
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  // After the reap the number may be reused by anyone: kill must not touch it.
  EXPECT_TRUE(child.kill());
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  TempDir dir;
  write_text(dir.path() / "not-executable", "#!/bin/sh\n");
  fs::permissions(dir.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing program", {dir.path() / "missing", {}, std::nullopt, {}}, "No such file or directory (os error 2)"},
      {"no PATH search", {"sleep", {"1"}, dir.path(), {}}, "No such file or directory (os error 2)"},
      {"not executable", {dir.path() / "not-executable", {}, std::nullopt, {}}, "Permission denied (os error 13)"},
      {"missing working folder", {"/bin/true", {}, dir.path() / "nowhere", {}}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = platform::spawn(c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(ChildProcess, StartsWithOrdinarySignalsAndNoForeignDescriptors) {
  TempDir dir;
  // Inheritable on purpose: a library descriptor opened without close-on-exec.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], 100), 100);
  ASSERT_EQ(::dup2(fds[1], 101), 101);
  ::close(fds[0]);
  ::close(fds[1]);
  struct sigaction ignore {}, old_pipe {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGTERM, &ignore, &old_term);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  fs::path out = dir.path() / "fds.txt";
  auto lister = must_spawn({"/bin/sh", {"-c", "ls /proc/$$/fd > \"$0\"", out.string()}, std::nullopt, {}});
  auto sleeping = must_spawn({sleeper(dir.path(), "sleep-signals"), {"30"}, std::nullopt, {}});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ::close(100);
  ::close(101);

  EXPECT_EQ(lister.wait(), 0);
  std::vector<std::string> listed;
  std::string text = read_text(out), word;
  for (char ch : text) {
    if (ch == '\n') {
      listed.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  ASSERT_FALSE(listed.empty());
  for (const auto& fd : listed) EXPECT_TRUE(fd != "100" && fd != "101") << "descriptor " << fd << " leaked";

  // The C library keeps its two internal real-time signals for itself; the ordinary ones are plain.
  auto ignored = std::stoull(status_field(sleeping.pid(), "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << std::hex << ignored;
  EXPECT_EQ(status_field(sleeping.pid(), "SigBlk"), "0000000000000000");
  EXPECT_TRUE(sleeping.kill());
  EXPECT_EQ(sleeping.wait(), 128 + SIGKILL);
}

TEST(ChildProcess, ADroppedChildIsReapedWhenItEnds) {
  TempDir dir;
  int pid = 0;
  {
    auto child = must_spawn({"/bin/sh", {"-c", "exit 0"}, std::nullopt, {}});
    pid = child.pid();
  }
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
      << "left as a zombie";

  // A moved-from child owns nothing; the moved-to one still polls.
  auto a = must_spawn({sleeper(dir.path(), "sleep-moved"), {"30"}, std::nullopt, {}});
  platform::ChildProcess b = std::move(a);
  EXPECT_FALSE(a.poll());
  EXPECT_TRUE(b.kill());
  EXPECT_EQ(b.wait(), 128 + SIGKILL);
}

TEST(ChildProcess, DetachedStartRunsInASessionOfItsOwn) {
  TempDir dir;
  auto pid = platform::spawn_detached({sleeper(dir.path(), "sleep-detached"), {"30"}, std::nullopt, {}});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); })) << "left as a zombie";

  auto missing = platform::spawn_detached({dir.path() / "missing", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ProcessList, ImageNamesBeyondTheKernelsFifteenBytes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"short name as is", "short-sleeper"},
      {"exactly fifteen bytes", "fifteen-bytes-x"},
      {"long name widened", "a-rather-long-sleeper-name.exe"},
  };
  for (const auto& c : cases) {
    auto child = must_spawn({sleeper(dir.path(), c.file), {"30"}, std::nullopt, {}});
    EXPECT_TRUE(has_name(child.pid(), c.file)) << c.name;
    EXPECT_TRUE(child.kill());
    EXPECT_TRUE(child.wait());
  }
}

TEST(ProcessList, WidensFromTheCommandLineOrTheExecutableLink) {
  TempDir dir;
  // Started through a link: the command line carries the link's long name, the executable link
  // names the target. The kernel's short name is cut from the link's name.
  auto target = sleeper(dir.path(), "plain-target");
  fs::create_symlink(target, dir.path() / "started-through-a-long-link.exe");
  auto via_link = must_spawn({dir.path() / "started-through-a-long-link.exe", {"30"}, std::nullopt, {}});
  EXPECT_TRUE(has_name(via_link.pid(), "started-through-a-long-link.exe"));

  // A first word that does not continue the short name: the executable link decides.
  auto long_exe = sleeper(dir.path(), "long-executable-file-name.bin");
  auto renamed = must_spawn({"/bin/bash", {"-c", "exec -a renamed \"$0\" 30", long_exe.string()}, std::nullopt, {}});
  EXPECT_TRUE(has_name(renamed.pid(), "long-executable-file-name.bin"));

  for (auto* c : {&via_link, &renamed}) {
    EXPECT_TRUE(c->kill());
    EXPECT_TRUE(c->wait());
  }
}

TEST(ProcessList, EndedProcessesAreNotListed) {
  TempDir dir;
  const std::string name = "zombie-candidate-sleeper";
  auto child = must_spawn({sleeper(dir.path(), name), {"30"}, std::nullopt, {}});
  auto named = [&](std::string_view n) { return n == name; };
  EXPECT_EQ(platform::any_process(named), std::optional<bool>(true));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  // Ended but not yet reaped: gone from the list all the same.
  EXPECT_TRUE(eventually([&] { return platform::any_process(named) == std::optional<bool>(false); }));
  EXPECT_EQ(platform::process_image_name(child.pid()), std::nullopt);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_EQ(platform::process_image_name(-1), std::nullopt);
}

// A killed process gives up its memory (and with it its command line and executable link) a
// moment before the kernel marks it ended. Read in that moment, the name is neither the whole name
// nor the kernel's cut one: the process counts as ended. The moment is short, so many are watched.
TEST(ProcessList, AnEndingProcessIsNeverSeenUnderItsCutName) {
  TempDir dir;
  const std::string name = "a-long-name-that-the-kernel-cuts";
  const auto exe = sleeper(dir.path(), name);
  for (int round = 0; round < 100; ++round) {
    auto child = must_spawn({exe, {"30"}, std::nullopt, {}});
    ASSERT_TRUE(has_name(child.pid(), name));
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    std::optional<std::string> seen = name;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen && std::chrono::steady_clock::now() < deadline) {
      seen = platform::process_image_name(child.pid());
      ASSERT_TRUE(!seen || *seen == name) << "round " << round << ": seen as " << *seen;
    }
    EXPECT_EQ(seen, std::nullopt) << "still listed 10 s after SIGKILL";
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
}

TEST(ProcessList, StopsAtTheFirstMatch) {
  int visits = 0;
  EXPECT_EQ(platform::any_process([&](std::string_view) { return ++visits == 1; }), std::optional<bool>(true));
  EXPECT_EQ(visits, 1);

  int all = 0;
  EXPECT_EQ(platform::any_process([&](std::string_view) { return ++all, false; }), std::optional<bool>(false));
  EXPECT_GE(all, 2) << "at least this test and its parent are listed";
  // Our own process is there under its own name.
  auto own = platform::process_image_name(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(platform::any_process([&](std::string_view n) { return n == *own; }), std::optional<bool>(true));
}

}  // namespace
