// ctest-lock: game-processes
// The preparation run against the stand-in client: what it is started with, the events its
// progress file gives, how its exit code is answered, and progress files that another program
// made hostile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "core/data_dir.hpp"
#include "core/process_probes.hpp"
#include "fake_client/fake_client.hpp"
#include "game/prepare.hpp"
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
using testsupport::write_text;

namespace {

using testsupport::ScopedEnv;

// A live process under a chosen image name: /bin/sleep copied to that name.
class NamedProcess {
 public:
  NamedProcess(const fs::path& dir, const std::string& name) {
    fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    auto child = platform::spawn({exe, {"600"}, std::nullopt, {}});
    if (!child) throw std::runtime_error(child.error());
    m_child.emplace(std::move(*child));
    if (!eventually([&] { return platform::process_image_name(m_child->pid()) == name; }))
      throw std::runtime_error("the stand-in process never showed its name");
  }
  ~NamedProcess() {
    (void)m_child->kill();
    (void)m_child->wait();
  }

 private:
  std::optional<platform::ChildProcess> m_child;
};

class PrepareGameTest : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;
  fs::path client = env.root() / "client";
  std::optional<ScopedEnv> client_dir;
  common::Runtime rt{2, 2};
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();
  fs::path progress = env.app_dir() / "prepare-progress.txt";

  void SetUp() override {
    // Probes see the whole machine: another test run may briefly hold a client or a game.
    ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
        << "a client-like process already runs on this machine";
    client_dir.emplace("MGX_CLIENT_DIR", client.string());
  }

  static game::PrepareTimings fast() {
    game::PrepareTimings t;
    t.poll = 20ms;
    t.client_wait = 50ms;
    t.client_wait_tries = 4;
    t.verify_hold = 0ms;
    return t;
  }

  Result<void> run(game::PrepareTimings t = fast()) {
    return testsupport::run_task(rt, game::prepare_game(app, t));
  }

  std::vector<common::json::Value> progress_events() const {
    std::vector<common::json::Value> out;
    for (const auto& [name, payload] : app->events()) {
      EXPECT_EQ(name, "client-progress");
      out.push_back(common::json::Value::parse(payload));
    }
    return out;
  }

  static common::json::Value event(const char* phase, std::uint64_t done, std::uint64_t total, double speed,
                                   std::uint64_t eta) {
    return {{"phase", phase}, {"done", done}, {"total", total}, {"speed", speed}, {"eta", eta}};
  }
};

TEST_F(PrepareGameTest, StartsTheClientInItsModeAndForwardsEachChangeOfItsProgress) {
  app->state().settings.gta_path = "";
  auto exe = fake_client::install(client,
                                  "step_ms=400\n"
                                  "progress=stage=download\\ndone=500\\ntotal=2000\\nbps=100\n"
                                  "progress=stage=download\\ndone=500\\ntotal=2000\\nbps=100\n"
                                  "progress=stage=download\\ntotal=0\\npct=12.5\\nbps=0\n"
                                  "progress=stage=done\\npct=100\n");
  ASSERT_TRUE(run());

  auto runs = fake_client::runs(client);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["mode"], "prepare");
  EXPECT_EQ(runs[0]["args"], common::json::Value::parse(R"(["-b3258","-mgxprepare"])"));
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), client);
  EXPECT_EQ(runs[0]["MGX_PROGRESS_FILE"], progress.string());
  EXPECT_EQ(runs[0]["CitizenFX_NoTenUI"], "1");
  // The configuration file was completed before the start.
  EXPECT_NE(read_text(client / "CitizenFX.ini").find("SavedBuildNumber=3258\r\n"), std::string::npos);

  // The unchanged rewrite gives no event; a run that ends in "done" gets the closing event.
  std::vector<common::json::Value> expected = {event("game_download", 500, 2000, 100, 15),
                                               event("game_download", 1250, 10000, 0, 0),
                                               event("game_done", 10000, 10000, 0, 0), event("game_done", 1, 1, 0, 0)};
  EXPECT_EQ(progress_events(), expected);
  EXPECT_FALSE(fs::exists(fs::symlink_status(progress)));
  (void)exe;
}

TEST_F(PrepareGameTest, ExitCodesAndTheClosingEvent) {
  struct Case {
    const char* config;
    std::optional<std::string> error;
    std::vector<common::json::Value> events;
  };
  const std::vector<Case> cases = {
      {"step_ms=60\nprepare_exit=3\nprogress=stage=verify\\npct=5\n", "prepare_cancelled",
       {event("game_verify", 500, 10000, 0, 0)}},
      {"step_ms=60\nprepare_exit=5\n", "prepare_failed: Some(5)", {}},
      {"step_ms=60\nprepare_exit=255\n", "prepare_failed: Some(255)", {}},
      // Success without any event: nothing closes it.
      {"step_ms=60\n", std::nullopt, {}},
      // A last stage of "patch" gets no closing event; one of "verify" or an unknown stage's
      // absence does.
      {"step_ms=60\nprogress=stage=patch\\npct=50\n", std::nullopt, {event("game_patch", 5000, 10000, 0, 0)}},
      {"step_ms=60\nprogress=stage=verify\\npct=50\n", std::nullopt,
       {event("game_verify", 5000, 10000, 0, 0), event("game_done", 1, 1, 0, 0)}},
      {"step_ms=60\nprogress=pct=50\n", std::nullopt,
       {event("game_verify", 5000, 10000, 0, 0), event("game_done", 1, 1, 0, 0)}},
      {"step_ms=60\nprogress=stage=unpack\n", std::nullopt, {event("game_verify", 0, 10000, 0, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    app = std::make_shared<testsupport::RecordingApp>();
    fake_client::install(client, c.config);
    auto r = run();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(progress_events(), c.events);
    EXPECT_FALSE(fs::exists(fs::symlink_status(progress)));
  }
}

TEST_F(PrepareGameTest, AnEarlyVerifyIsHeldBackUntilTheHoldHasPassed) {
  // Writes at about 1.2 s (held back), 2.4 s (the same content: no event either) and 3.6 s
  // (changed, after the hold: sent); the hold is measured from the start, before the client's
  // first write, so only the first read can fall inside it.
  fake_client::install(client,
                       "step_ms=1200\n"
                       "progress=stage=verify\\npct=10\n"
                       "progress=stage=verify\\npct=10\n"
                       "progress=stage=verify\\npct=60\n");
  auto t = fast();
  t.verify_hold = 3000ms;
  ASSERT_TRUE(run(t));
  std::vector<common::json::Value> expected = {event("game_verify", 6000, 10000, 0, 0), event("game_done", 1, 1, 0, 0)};
  EXPECT_EQ(progress_events(), expected);
}

TEST_F(PrepareGameTest, HostileProgressFilesGiveNoEventAndACleanEnd) {
  // The client only waits; meanwhile the progress file becomes one hostile thing after another.
  fake_client::install(client, "step_ms=2500\n");
  const fs::path secret = env.root() / "elsewhere.txt";
  write_text(secret, "stage=download\ntotal=10\n");
  std::thread vandal([&] {
    auto hold = [] { std::this_thread::sleep_for(250ms); };
    std::error_code ec;
    hold();
    fs::create_symlink(secret, progress, ec);  // a link is never followed
    hold();
    fs::remove(progress, ec);
    fs::create_symlink("/dev/zero", progress, ec);  // endless
    hold();
    fs::remove(progress, ec);
    ::mkfifo(progress.c_str(), 0600);  // would block a plain open and read
    hold();
    fs::remove(progress, ec);
    write_text(progress, "stage=patch\n" + std::string(1 << 20, 'x'));  // too large to read
    hold();
    write_text(progress, "stage=patch\npct=\xff\xfe\n");  // not UTF-8
    hold();
    fs::remove(progress, ec);
    fs::create_directory(progress, ec);
  });
  auto r = run();
  vandal.join();
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(PrepareGameTest, FailuresBeforeTheRun) {
  // No client: the override names an empty folder.
  fs::create_directories(client);
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "client_not_found");

  // A client that cannot be started.
  auto exe = fake_client::install(client);
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "spawn_failed: Permission denied (os error 13)");
  EXPECT_TRUE(app->events().empty());
}

TEST_F(PrepareGameTest, ARunningGameMeansNothingIsStarted) {
  fake_client::install(client, "step_ms=20\n");
  NamedProcess game(env.root(), "Marrowgate_b3258_GTAProcess.exe");
  ASSERT_TRUE(run());
  EXPECT_TRUE(fake_client::runs(client).empty());
}

TEST_F(PrepareGameTest, ARunningClientDelaysTheStartAndIsThenIgnored) {
  fake_client::install(client, "step_ms=20\n");
  NamedProcess old_client(env.root(), "Marrowgate.exe");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run());  // four looks 50 ms apart
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(fake_client::runs(client).size(), 1u);
}

TEST_F(PrepareGameTest, AWindowsClientRunsThroughWineAndIsGivenWindowsPaths) {
  // The client is a Windows program ("MZ"); the Wine program is a recording stand-in (the fake
  // client itself, which records the arguments Wine would get).
  fs::create_directories(client);
  write_text(client / "Marrowgate.exe", "MZ\x90\x00 not really a program");
  const fs::path wine_dir = env.root() / "wine-bin";
  auto wine = fake_client::install(wine_dir, "step_ms=20\n", "wine-standin");
  ScopedEnv wine_env("MGX_WINE", wine.string());
  const fs::path prefix = env.wineprefix();
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(prefix / "drive_c" / "GTAV");
  write_text(prefix / "drive_c" / "GTAV" / "GTA5.exe", "MZ");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  app->state().settings.gta_path = (prefix / "drive_c" / "GTAV").string();

  ASSERT_TRUE(run());
  auto runs = fake_client::runs(wine_dir);
  ASSERT_EQ(runs.size(), 1u);
  common::json::Value args = {(client / "Marrowgate.exe").string(), "-b3258", "-mgxprepare"};
  EXPECT_EQ(runs[0]["args"], args);
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), client);
  EXPECT_EQ(runs[0]["MGX_PROGRESS_FILE"], platform::drive_path(progress));
  EXPECT_EQ(runs[0]["MGX_PROGRESS_FILE"].get<std::string>().substr(0, 3), "Z:\\");
  EXPECT_NE(read_text(client / "CitizenFX.ini").find("IVPath=C:\\GTAV\r\n"), std::string::npos);
}

// A client folder named relative to the launcher's working folder (an override, a hand-edited
// setting): the client starts inside it, so it must be named by a path that holds from there.
TEST_F(PrepareGameTest, AClientInARelativeFolderIsStarted) {
  const fs::path wine_dir = env.root() / "wine-bin";
  auto wine = fake_client::install(wine_dir, "step_ms=20\n", "wine-standin");
  testsupport::InFolder in_root(env.root());
  ScopedEnv relative("MGX_CLIENT_DIR", "client");
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "a Windows client under Wine" : "a native client");
    fs::remove_all(client);
    std::optional<ScopedEnv> wine_env;
    if (windows) {
      fs::create_directories(client);
      write_text(client / "Marrowgate.exe", "MZ\x90 a Windows program");
      wine_env.emplace("MGX_WINE", wine.string());
    } else {
      fake_client::install(client, "step_ms=20\n");
    }
    ASSERT_TRUE(run());
    auto runs = fake_client::runs(windows ? wine_dir : client);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), client);
    if (windows) {
      EXPECT_EQ(runs[0]["args"][0], (client / "Marrowgate.exe").string());
    }
  }
}

}  // namespace
