// ctest-lock: game-processes
// The play launch against the stand-in client: what the command refuses, what it writes, what
// the client is started with, and the guard it leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "core/clock.hpp"
#include "core/process_probes.hpp"
#include "fake_client/fake_client.hpp"
#include "game/guard.hpp"
#include "game/launch.hpp"
#include "platform/processes.hpp"
#include "platform/wine.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::write_text;

namespace {

constexpr char icon_literal[] = "\0\0\1\0 the launcher's icon";
const std::string icon_bytes(icon_literal, sizeof icon_literal - 1);

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Threads the launch starts (the watcher and its F8 blocker), kept joinable so that none outlives
// the test.
class Threads {
 public:
  ~Threads() { join(); }
  std::function<bool(std::function<void()>)> starter() {
    return [this](std::function<void()> body) {
      std::lock_guard lock(m_mutex);
      m_threads.emplace_back(std::move(body));
      return true;
    };
  }
  std::size_t started() {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
  }
  void join() {
    // The watcher adds the blocker's thread while it runs, so join until no new one comes.
    for (std::size_t i = 0;; ++i) {
      std::thread t;
      {
        std::lock_guard lock(m_mutex);
        if (i >= m_threads.size()) return;
        t = std::move(m_threads[i]);
      }
      if (t.joinable()) t.join();
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::thread> m_threads;
};

class LaunchGameTest : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;
  fs::path client = env.root() / "client";
  ScopedEnv client_dir{"MGX_CLIENT_DIR", client.string()};
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();
  Threads threads;
  std::vector<int> started_pids;

  void SetUp() override {
    ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
        << "a client-like process already runs on this machine";
    ASSERT_FALSE(game::guard_active.load());
    core::Session s;
    s.access_token = "tok-\"secret\"";
    s.user = core::DiscordUser{"80351110224678912", "nelly", std::nullopt, std::nullopt};
    app->state().session = s;
    write_text(env.app_dir() / "server-test.txt", "  127.0.0.1:30120\n");
  }

  void TearDown() override {
    // Every play run ends, and with it the guard.
    for (const fs::path& folder : {client, env.root() / "wine-bin"}) fake_client::stop_play(folder);
    for (int pid : started_pids)
      EXPECT_TRUE(eventually([&] { return !platform::process_image_name(pid); })) << pid;
    threads.join();
    EXPECT_FALSE(game::guard_active.load());
  }

  game::LaunchOptions options() {
    game::LaunchOptions o;
    o.launcher_icon = icon_bytes;
    o.start_thread = threads.starter();
    o.guard.start_delay = 0ms;
    o.guard.pass = 20ms;
    o.guard.client_check_every = 2;
    o.guard.start_thread = threads.starter();
    return o;
  }

  Result<game::LaunchInfo> launch(const game::LaunchOptions& o) {
    auto r = game::launch_game(app, o);
    if (r) started_pids.push_back(static_cast<int>(r->pid));
    return r;
  }
  Result<game::LaunchInfo> launch() { return launch(options()); }
};

TEST_F(LaunchGameTest, StartsTheClientAgainstTheServerAndHandsItTheSession) {
  auto exe = fake_client::install(client);
  app->state().settings.extra_args = "  +set   \"a b\"  ;echo\t$(id)  გამარჯობა\u00a0-x  ";
  const auto before = core::now_secs();
  auto info = launch();
  ASSERT_TRUE(info) << info.error();

  const std::vector<std::string> args = {"-b3258", "+connect", "127.0.0.1:30120", "+set", "\"a", "b\"", ";echo",
                                         "$(id)", "გამარჯობა", "-x"};
  EXPECT_EQ(info->client, exe.string());
  EXPECT_EQ(info->args, args);
  EXPECT_EQ(common::json::compact(game::to_json(*info)).value(),
            "{\"pid\":" + std::to_string(info->pid) + ",\"client\":" + common::json::Value(exe.string()).dump() +
                ",\"args\":" + common::json::Value(args).dump() + "}");

  ASSERT_TRUE(eventually([&] { return fake_client::runs(client).size() == 1; }));
  auto run = fake_client::runs(client)[0];
  EXPECT_EQ(run["mode"], "play");
  EXPECT_EQ(run["pid"], info->pid);  // the client itself, nothing in between
  EXPECT_EQ(run["args"], common::json::Value(args));
  EXPECT_EQ(fs::path(run["cwd"].get<std::string>()), client);
  EXPECT_EQ(run["MGX_PROGRESS_FILE"], (env.app_dir() / "game-progress.txt").string());
  EXPECT_EQ(run["CitizenFX_NoTenUI"], "1");
  EXPECT_FALSE(fs::exists(env.app_dir() / "game-progress.txt"));

  // The hand-off: sorted keys, pretty, no final line end, owner-only.
  const fs::path handoff = env.app_dir() / "handoff.json";
  const std::string text = read_text(handoff);
  auto parsed = common::json::Value::parse(text);
  const auto issued = parsed["issued"].get<std::uint64_t>();
  EXPECT_GE(issued, before);
  EXPECT_LE(issued, core::now_secs());
  EXPECT_EQ(text, "{\n  \"discord_id\": \"80351110224678912\",\n  \"issued\": " + std::to_string(issued) +
                      ",\n  \"server\": \"127.0.0.1:30120\",\n  \"token\": \"tok-\\\"secret\\\"\"\n}");
  EXPECT_EQ(mode_of(handoff), 0600u);

  EXPECT_NE(read_text(client / "CitizenFX.ini").find("DefaultBuild=3258\r\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(client / "Marrowgate.app" / "logs"));
  EXPECT_FALSE(fs::exists(client / "logs"));
  EXPECT_EQ(read_text(env.app_dir() / "app.ico"), icon_bytes);
  EXPECT_EQ(app->window_ops(), std::vector<std::string>{"minimize main"});

  // The guard claims while the client runs and lets go once it has ended.
  EXPECT_TRUE(eventually([] { return game::guard_active.load(); }));
  EXPECT_GE(threads.started(), 1u);
  fake_client::stop_play(client);
  EXPECT_TRUE(eventually([] { return !game::guard_active.load(); }));
}

TEST_F(LaunchGameTest, WhatIsAlreadyThereAndWhatIsOptional) {
  fake_client::install(client);
  write_text(client / "CoreRT.dll", "");
  write_text(env.app_dir() / "app.ico", "the player's own");
  // An earlier hand-off that others could read is narrowed.
  write_text(env.app_dir() / "handoff.json", "{}");
  fs::permissions(env.app_dir() / "handoff.json", fs::perms(0644));
  app->state().session.user.reset();
  app->state().settings.extra_args = " \t\u3000 ";
  app->set_windows({});

  auto info = launch();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->args, (std::vector<std::string>{"-b3258", "+connect", "127.0.0.1:30120"}));
  EXPECT_EQ(read_text(env.app_dir() / "app.ico"), "the player's own");
  EXPECT_TRUE(fs::is_directory(client / "logs"));
  EXPECT_FALSE(fs::exists(client / "Marrowgate.app"));
  auto handoff = common::json::Value::parse(read_text(env.app_dir() / "handoff.json"));
  EXPECT_TRUE(handoff["discord_id"].is_null());
  EXPECT_EQ(mode_of(env.app_dir() / "handoff.json"), 0600u);
  EXPECT_TRUE(app->window_ops().empty());  // no main window, nothing to minimise
}

TEST_F(LaunchGameTest, RefusalsStartNothingAndWriteNothing) {
  auto exe = fake_client::install(client);
  const fs::path handoff = env.app_dir() / "handoff.json";

  app->state().session = core::empty_session();
  auto signed_out = launch();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "not_logged_in");
  EXPECT_FALSE(fs::exists(handoff));

  app->state().session.access_token = "t";
  fs::remove(exe);
  auto none = launch();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "client_not_found");
  EXPECT_FALSE(fs::exists(handoff));

  exe = fake_client::install(client);
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = launch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "spawn_failed: Permission denied (os error 13)");
  EXPECT_TRUE(fake_client::runs(client).empty());
  EXPECT_TRUE(app->window_ops().empty());
  EXPECT_EQ(threads.started(), 0u);
}

TEST_F(LaunchGameTest, NoThreadForTheGuardStillAnswersTheLaunch) {
  fake_client::install(client);
  auto o = options();
  o.start_thread = [](std::function<void()>) { return false; };
  auto info = launch(o);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(eventually([&] { return fake_client::runs(client).size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(game::guard_active.load());
  EXPECT_NE(read_text(env.app_dir() / "launcher.log").find("no thread could be started for the game-window guard"),
            std::string::npos);
}

TEST_F(LaunchGameTest, AWindowsClientRunsThroughWineAndIsGivenWindowsPaths) {
  fs::create_directories(client);
  const fs::path exe = client / "Marrowgate.exe";
  write_text(exe, "MZ\x90 a Windows program");
  const fs::path wine_dir = env.root() / "wine-bin";
  auto wine = fake_client::install(wine_dir, "", "wine-standin");
  ScopedEnv wine_env("MGX_WINE", wine.string());

  auto info = launch();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->client, exe.string());
  EXPECT_EQ(info->args, (std::vector<std::string>{"-b3258", "+connect", "127.0.0.1:30120"}));
  ASSERT_TRUE(eventually([&] { return fake_client::runs(wine_dir).size() == 1; }));
  auto run = fake_client::runs(wine_dir)[0];
  EXPECT_EQ(run["pid"], info->pid);  // the process the launcher created: Wine
  EXPECT_EQ(run["args"], common::json::Value({exe.string(), "-b3258", "+connect", "127.0.0.1:30120"}));
  EXPECT_EQ(run["MGX_PROGRESS_FILE"], platform::drive_path(env.app_dir() / "game-progress.txt"));
  EXPECT_EQ(fs::path(run["cwd"].get<std::string>()), client);
}

// A client folder named relative to the launcher's working folder (an override, a hand-edited
// setting): the client starts inside it, so it must be named by a path that holds from there.
TEST_F(LaunchGameTest, AClientInARelativeFolderIsStarted) {
  const fs::path wine_dir = env.root() / "wine-bin";
  auto wine = fake_client::install(wine_dir, "", "wine-standin");
  testsupport::InFolder in_root(env.root());
  ScopedEnv relative("MGX_CLIENT_DIR", "client");
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "a Windows client under Wine" : "a native client");
    const fs::path runs_in = windows ? wine_dir : client;
    // A fresh folder each round: the program file of the round before may still be held by its
    // ending process ("Text file busy") a moment after the process counts as ended.
    fs::remove_all(client);
    std::optional<ScopedEnv> wine_env;
    if (windows) {
      fs::create_directories(client);
      write_text(client / "Marrowgate.exe", "MZ\x90 a Windows program");
      wine_env.emplace("MGX_WINE", wine.string());
    } else {
      fake_client::install(client);
    }
    auto info = launch();
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(eventually([&] { return fake_client::runs(runs_in).size() == 1; }));
    auto run = fake_client::runs(runs_in)[0];
    EXPECT_EQ(fs::path(run["cwd"].get<std::string>()), client);
    if (windows) {
      EXPECT_EQ(run["args"][0], (client / "Marrowgate.exe").string());
    }
    // One play run at a time: the guard of the first must end before the second launch.
    fake_client::stop_play(runs_in);
    ASSERT_TRUE(eventually([] { return !game::guard_active.load(); }));
    threads.join();
  }
}

}  // namespace
