#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

using testsupport::IsolatedEnv;
using testsupport::read_text;

namespace {

TEST(Clock, WholeSecondsNeverBefore1970) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::uint64_t secs;
  };
  const std::vector<Case> cases = {
      {system_clock::time_point{} - seconds(1), 0},
      {system_clock::time_point{} - milliseconds(1), 0},
      {system_clock::time_point{}, 0},
      {system_clock::time_point{} + milliseconds(1900), 1},
      {system_clock::time_point{} + seconds(1700000000) + milliseconds(999), 1700000000},
  };
  for (const auto& c : cases) EXPECT_EQ(core::secs_since_epoch(c.t), c.secs);
  auto before = core::secs_since_epoch(system_clock::now());
  EXPECT_LE(before, core::now_secs());
}

TEST(DataFolder, FollowsConfigHomeAndIsCreatedAgain) {
  IsolatedEnv env;
  auto dir = core::app_dir();
  EXPECT_EQ(dir, env.config_home() / "Marrowgate");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  std::filesystem::remove_all(dir);
  core::log_line("restart: game is back");
  EXPECT_TRUE(std::filesystem::exists(dir / "launcher.log"));
}

TEST(DataFolder, FallsBackToHomeThenToCurrentFolder) {
  IsolatedEnv env;
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(core::app_dir(), env.root() / "home" / ".config" / "Marrowgate");
  setenv("XDG_CONFIG_HOME", "relative/path", 1);  // relative values are ignored
  EXPECT_EQ(core::app_dir(), env.root() / "home" / ".config" / "Marrowgate");

  // No usable home at all: "./Marrowgate", created under the current folder. Only reachable
  // when the password database has no absolute home either, so check the rule where it applies.
  unsetenv("HOME");
  if (!platform::home_dir()) {
    testsupport::InFolder in_root(env.root());
    EXPECT_EQ(core::app_dir(), std::filesystem::path(".") / "Marrowgate");
    EXPECT_TRUE(std::filesystem::is_directory(env.root() / "Marrowgate"));
  }
}

TEST(Log, LineFormatAndAppend) {
  IsolatedEnv env;
  auto log = env.app_dir() / "launcher.log";
  testsupport::write_text(log, "earlier\n");
  auto before = core::now_secs();
  core::log_line("restart: game is back");
  core::log_line("two\nlines");
  auto after = core::now_secs();
  std::string text = read_text(log);
  ASSERT_TRUE(text.starts_with("earlier\n"));
  std::istringstream in(text.substr(8));
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  auto space = first.find(' ');
  ASSERT_NE(space, std::string::npos);
  auto secs = std::stoull(first.substr(0, space));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(first.substr(space), " restart: game is back");
  EXPECT_EQ(second.substr(second.find(' ')), " two");
  EXPECT_EQ(third, "lines");  // the second physical line carries no time
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Log, UnwritableLogIsSilentlyLost) {
  IsolatedEnv env;
  std::filesystem::create_directories(env.app_dir() / "launcher.log");  // cannot be opened as a file
  core::log_line("lost");  // must neither throw nor crash
  EXPECT_TRUE(std::filesystem::is_directory(env.app_dir() / "launcher.log"));
}

TEST(Log, ManyThreadsLeaveWholeLines) {
  IsolatedEnv env;
  constexpr int threads = 8, lines = 1000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < lines; ++i)
        core::log_line("worker " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'x'));
    });
  for (auto& th : pool) th.join();
  std::istringstream in(read_text(env.app_dir() / "launcher.log"));
  std::map<int, int> next;  // per worker, lines must arrive whole and in order
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    int worker = -1, index = -1;
    char tail[128] = {};
    unsigned long long secs = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu worker %d line %d %127s", &secs, &worker, &index, tail), 4) << line;
    ASSERT_EQ(std::string(tail), std::string(100, 'x')) << line;
    EXPECT_EQ(index, next[worker]++) << line;
  }
  EXPECT_EQ(count, threads * lines);
}

}  // namespace
