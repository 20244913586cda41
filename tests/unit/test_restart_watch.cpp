// The restart-flag watcher tick by tick, on a real flag file, with the clocks in the test's hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "game/restart_watch.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using game::RestartWatcher;
using testsupport::RecordingApp;

const std::string on_json(int secs) { return "{\"on\":true,\"secs\":" + std::to_string(secs) + "}"; }
const std::string off_json = "{\"on\":false,\"secs\":0}";

class RestartWatch : public ::testing::Test {
 protected:
  RestartWatch()
      : m_app(std::make_shared<RecordingApp>()),
        m_flag(m_env.app_dir() / "restart.flag"),
        m_t0{std::chrono::steady_clock::now(), std::chrono::system_clock::now()},
        m_watcher(m_app, m_flag, game::RestartTimings{}, [this] { return m_game; }, m_t0) {
    fs::create_directories(m_env.app_dir());
  }

  // A flag written `age` before the watcher's start (negative: after it).
  void place_flag(std::chrono::nanoseconds age, const std::string& content = "") {
    testsupport::write_text(m_flag, content);
    fs::last_write_time(m_flag, std::chrono::file_clock::from_sys(m_t0.system - age));
  }
  // The tick `secs` (and `extra`) after the watcher's start.
  void tick_at(std::chrono::nanoseconds at) {
    m_watcher.tick({m_t0.steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(at),
                    m_t0.system + std::chrono::duration_cast<std::chrono::system_clock::duration>(at)});
  }
  void tick_secs(int secs) { tick_at(std::chrono::seconds(secs)); }

  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : m_app->events()) {
      EXPECT_EQ(event, "game-restart");
      out.push_back(payload);
    }
    return out;
  }
  std::string log() const { return testsupport::read_text_or_empty(m_env.app_dir() / "launcher.log"); }
  size_t log_lines_with(const std::string& text) const {
    size_t n = 0;
    const std::string l = log();
    for (size_t pos = 0; (pos = l.find(text, pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

  testsupport::IsolatedEnv m_env;
  std::shared_ptr<RecordingApp> m_app;
  fs::path m_flag;
  RestartWatcher::Now m_t0;
  bool m_game = false;
  RestartWatcher m_watcher;
};

TEST_F(RestartWatch, NoFlagNoEventNoLogLineEver) {
  for (int s = 1; s <= 30; ++s) {
    m_game = s % 7 < 3;
    tick_secs(s);
  }
  EXPECT_TRUE(m_app->events().empty());
  EXPECT_TRUE(m_app->window_ops().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(RestartWatch, AFreshFlagWaitsForTheGameToGoThenCountsEverySecond) {
  place_flag(0s);
  m_game = true;
  for (int s = 1; s <= 3; ++s) tick_secs(s);
  EXPECT_TRUE(m_app->events().empty()) << "nothing while the game still runs";
  EXPECT_TRUE(fs::exists(m_flag));

  m_game = false;
  tick_secs(4);
  EXPECT_EQ(payloads(), std::vector<std::string>{on_json(0)});
  EXPECT_EQ(m_app->window_ops(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  EXPECT_EQ(log_lines_with("restart: game closed for a server restart, waiting for it to reopen"), 1u);
  EXPECT_TRUE(m_watcher.reporting());

  tick_at(5s + 300ms);
  tick_at(6s + 900ms);
  tick_secs(9);
  EXPECT_EQ(payloads(), (std::vector<std::string>{on_json(0), on_json(1), on_json(2), on_json(5)}));
  EXPECT_EQ(m_app->window_ops().size(), 3u) << "the window is brought forward once per wait";
  EXPECT_EQ(log_lines_with("restart: game closed"), 1u);
}

TEST_F(RestartWatch, TheGameBackForTwelveSecondsEndsTheWait) {
  place_flag(0s);
  tick_secs(1);  // the wait begins
  m_game = true;
  for (int s = 2; s <= 13; ++s) tick_secs(s);  // back since 2 s: 11 s so far
  EXPECT_TRUE(fs::exists(m_flag));
  EXPECT_TRUE(m_watcher.reporting());
  tick_secs(14);  // 12 s
  EXPECT_FALSE(fs::exists(m_flag));
  EXPECT_FALSE(m_watcher.reporting());

  std::vector<std::string> want;
  for (int s = 0; s <= 13; ++s) want.push_back(on_json(s));
  want.push_back(off_json);
  EXPECT_EQ(payloads(), want);
  EXPECT_EQ(m_app->window_ops(), (std::vector<std::string>{"unminimize main", "show main", "focus main", "minimize main"}));
  EXPECT_EQ(log_lines_with("restart: game is back"), 1u);

  for (int s = 15; s <= 20; ++s) tick_secs(s);
  EXPECT_EQ(payloads().size(), want.size()) << "idle again: no flag, nothing sent";
}

TEST_F(RestartWatch, AShortReturnStartsTheCountAfresh) {
  place_flag(0s);
  tick_secs(1);
  m_game = true;
  for (int s = 2; s <= 6; ++s) tick_secs(s);  // back for 5 s
  m_game = false;
  tick_secs(7);
  m_game = true;
  for (int s = 8; s <= 19; ++s) tick_secs(s);  // back since 8 s: 11 s
  EXPECT_TRUE(m_watcher.reporting());
  EXPECT_TRUE(fs::exists(m_flag));
  tick_secs(20);
  EXPECT_FALSE(m_watcher.reporting());
  EXPECT_EQ(payloads().back(), off_json);
  EXPECT_EQ(payloads()[payloads().size() - 2], on_json(19));
}

TEST_F(RestartWatch, AFlagRemovedByOthersEndsTheWaitWithOneEventAndNoWindowChange) {
  place_flag(0s);
  tick_secs(1);
  tick_secs(2);
  fs::remove(m_flag);
  tick_secs(3);
  tick_secs(4);
  tick_secs(5);
  EXPECT_EQ(payloads(), (std::vector<std::string>{on_json(0), on_json(1), off_json}));
  EXPECT_EQ(m_app->window_ops().size(), 3u);
  EXPECT_EQ(log_lines_with("restart: game is back"), 0u);
}

TEST_F(RestartWatch, AFlagOfExactlyTheStaleAgeIsFreshAndAnyOlderIsDeleted) {
  place_flag(899s);
  tick_secs(1);  // 900 s old now
  EXPECT_TRUE(m_watcher.reporting());
  EXPECT_TRUE(fs::exists(m_flag));
  tick_at(1s + 1us);  // older than 900 s by a microsecond
  EXPECT_FALSE(fs::exists(m_flag));
  EXPECT_EQ(payloads(), std::vector<std::string>{on_json(0)}) << "nothing in the tick that deletes it";
  tick_secs(2);
  EXPECT_EQ(payloads(), (std::vector<std::string>{on_json(0), off_json}));
}

TEST_F(RestartWatch, AStaleFlagWhileIdleIsDeletedSilently) {
  place_flag(2h);
  m_game = true;
  tick_secs(1);
  EXPECT_FALSE(fs::exists(m_flag));
  EXPECT_TRUE(m_app->events().empty());
  EXPECT_TRUE(m_app->window_ops().empty());
}

TEST_F(RestartWatch, AFlagFromTheFutureCountsAsNone) {
  place_flag(-10s);
  tick_secs(1);
  EXPECT_TRUE(m_app->events().empty());
  EXPECT_TRUE(fs::exists(m_flag));

  place_flag(0s);
  tick_secs(2);
  place_flag(-60s);  // re-dated into the future during the wait
  tick_secs(3);
  EXPECT_EQ(payloads(), (std::vector<std::string>{on_json(0), off_json}));
  EXPECT_TRUE(fs::exists(m_flag));
}

TEST_F(RestartWatch, ContentAndPermissionsOfTheFlagDoNotMatter) {
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { place_flag(0s, ""); }},
      {"binary", [&] { place_flag(0s, std::string("\0\xff\x01\x80zz", 6)); }},
      {"huge", [&] {
         place_flag(0s);
         fs::resize_file(m_flag, std::uintmax_t(1) << 34);  // sparse: 16 GiB that take no room
         fs::last_write_time(m_flag, std::chrono::file_clock::from_sys(m_t0.system));
       }},
      {"unreadable", [&] {
         place_flag(0s, "x");
         fs::permissions(m_flag, fs::perms::none);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<RecordingApp>();
    RestartWatcher w(app, m_flag, game::RestartTimings{}, [] { return false; }, m_t0);
    c.make();
    w.tick({m_t0.steady + 1s, m_t0.system + 1s});
    EXPECT_TRUE(w.reporting());
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].second, on_json(0));
    fs::remove(m_flag);
  }
}

TEST_F(RestartWatch, AFolderUnderTheFlagsNameIsNoFlag) {
  fs::create_directory(m_flag);
  fs::last_write_time(m_flag, std::chrono::file_clock::from_sys(m_t0.system - 2h));
  for (int s = 1; s <= 3; ++s) tick_secs(s);
  EXPECT_TRUE(m_app->events().empty());
  EXPECT_TRUE(m_app->window_ops().empty());
  EXPECT_TRUE(fs::is_directory(m_flag)) << "someone else's folder is not deleted as a stale flag";
}

TEST_F(RestartWatch, WithoutAMainWindowOnlyTheEventsGo) {
  m_app->set_windows({});
  place_flag(0s);
  tick_secs(1);
  m_game = true;
  for (int s = 2; s <= 14; ++s) tick_secs(s);
  EXPECT_TRUE(m_app->window_ops().empty());
  EXPECT_EQ(payloads().front(), on_json(0));
  EXPECT_EQ(payloads().back(), off_json);
}

// The thread's loop: a tick that throws is followed by the next one.
TEST(RestartWatchLoop, KeepsTickingWhateverATickMeets) {
  testsupport::IsolatedEnv env;
  const fs::path flag = env.root() / "restart.flag";
  testsupport::write_text(flag, "");
  auto app = std::make_shared<RecordingApp>();
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  game::RestartTimings t;
  t.tick = 5ms;
  std::thread watcher([&] {
    game::restart_watch(app, flag, t, [&]() -> bool {
      if (++asked <= 3) throw std::runtime_error("probe failed");
      return false;
    }, stop);
  });
  EXPECT_TRUE(testsupport::eventually([&] { return app->events().size() >= 2; }));
  stop = true;
  watcher.join();
  EXPECT_GT(asked.load(), 3);
  ASSERT_GE(app->events().size(), 2u);
  EXPECT_EQ(app->events()[0].second, on_json(0));
}

}  // namespace
