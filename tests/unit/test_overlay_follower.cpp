// The client-log follower on real files in a temporary folder, with the overlay window of a
// recording application and shortened timings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "core/dispatcher.hpp"
#include "game/overlay.hpp"
#include "launcher/commands.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RecordingApp;

// Opens in append mode so each call adds bytes at the end, as a live log writer would. An empty
// text creates the file if it is missing, which the tests use to make a log appear at a chosen
// moment.
void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

// Short timings make runs take milliseconds: a 10 ms tick, a 20 ms client check, and 100 ms that
// the world stage stays up before the close. The 60 s limits are long, so only the timing a test
// shortens can end the follower. log_age and read_limit keep their defaults.
game::FollowerTimings quick() {
  game::FollowerTimings t;
  t.tick = 10ms;
  t.overlay_wait = 5s;
  t.client_check = 20ms;
  t.client_grace = 60s;
  t.log_wait = 60s;
  t.overall = 60s;
  t.world_shown = 100ms;
  return t;
}

// Runs game::follow_game_log on its own thread against a RecordingApp and a fresh logs folder in
// an isolated environment. The tests check the app's recorded events and window operations.
class Follower : public ::testing::Test {
 protected:
  // Members are built in declaration order, so m_env exists before m_folder is derived from its
  // root. The folder is created here, so a test that wants it missing must point m_folder
  // elsewhere before start.
  Follower() : m_app(std::make_shared<RecordingApp>()), m_folder(m_env.root() / "logs") { fs::create_directories(m_folder); }
  // Each test waits here for its follower to end on its own. A follower that reached no limit
  // would keep the destructor waiting rather than outlive the members it reads.
  ~Follower() override {
    if (m_thread.joinable()) m_thread.join();
  }

  // The default client check always reports a running client, so only the log, overlay and time
  // limits end a run. Call it at most once per test: assigning to a joinable std::thread
  // terminates the program.
  void start(const game::FollowerTimings& t, std::function<bool()> client = [] { return true; }) {
    m_started = std::chrono::steady_clock::now();
    // The thread reads m_app and m_folder through this, so a test that swaps either must do it
    // before start.
    m_thread = std::thread([this, t, client = std::move(client)] {
      game::follow_game_log(m_app, m_folder, "ka", t, client);
      // The duration is written before the atomic flag is set, so a test that saw m_ended true
      // through ended_within reads a finished value.
      m_ended_after = std::chrono::steady_clock::now() - m_started;
      m_ended = true;
    });
  }
  bool ended_within(std::chrono::milliseconds limit) { return testsupport::eventually([&] { return m_ended.load(); }, limit); }

  // Every recorded event must be a "stage" event. The payloads come back in emission order, each a
  // JSON object with a key and a pct.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : m_app->events()) {
      EXPECT_EQ(event, "stage");
      out.push_back(payload);
    }
    return out;
  }
  // Counts whole-string matches only, for example "close overlay".
  size_t ops_named(const std::string& op) const {
    size_t n = 0;
    for (const auto& o : m_app->window_ops()) n += o == op;
    return n;
  }
  bool has_stage(const std::string& payload) const {
    for (const auto& s : stages())
      if (s == payload) return true;
    return false;
  }

  testsupport::IsolatedEnv m_env;
  std::shared_ptr<RecordingApp> m_app;
  fs::path m_folder;
  std::thread m_thread;
  std::chrono::steady_clock::time_point m_started;
  // Atomic because the follower thread sets it while the test thread polls it.
  std::atomic<bool> m_ended{false};
  std::chrono::steady_clock::duration m_ended_after{};
};

// Of two prefixed logs, the one created later is followed, and other.log lacks the prefix. Before
// any line is read, the overlay is created with the fixture's language and a connect stage with
// pct -1 goes out.
TEST_F(Follower, FollowsTheNewestLogToTheWorldAndClosesTheOverlay) {
  const fs::path older = m_folder / "CitizenFX_log_2024-01-01T000000.log";
  const fs::path newer = m_folder / "CitizenFX_log_2024-01-01T000001.log";
  append(older, "");
  std::this_thread::sleep_for(50ms);
  append(newer, "");
  append(m_folder / "other.log", "OnConnectionProgress: Mounted x (1 of 2)\n");
  start(quick());

  ASSERT_TRUE(testsupport::eventually([&] { return !stages().empty(); }));
  EXPECT_EQ(stages().front(), R"({"key":"connect","pct":-1})");
  EXPECT_EQ(m_app->window_ops().front(), "create_window overlay overlay.html?lang=ka");

  // The older log's line is never sent. "noise" yields nothing, and a line ending in \r\n still
  // gives the auth stage.
  append(older, "OnConnectionProgress: Mounted older (1 of 2)\n");
  append(newer, "noise\nOnConnectionProgress: Requesting authentication ticket...\r\n");
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() >= 2; }));
  // Each line is its own stage: 12 of 40 gives 30 (12*100/40), and 97 of 100 gives 97.
  append(newer, "OnConnectionProgress: Downloading x (12 of 40)\nOnConnectionProgress: Mounted lc_hud (97 of 100)\n");
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() >= 4; }));
  const auto world_at = std::chrono::steady_clock::now();
  // The load-screen end line gives world at 100 and stops the reading. The mount line after it in
  // the same write is not sent, as the final list shows.
  append(newer, "LoadScreenFuncs::OnEnd: Instrumented function\nOnConnectionProgress: Mounted after (1 of 1)\n");
  ASSERT_TRUE(ended_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - world_at, 100ms) << "world 100 stays up before the close";

  EXPECT_EQ(stages(), (std::vector<std::string>{R"({"key":"connect","pct":-1})", R"({"key":"auth","pct":-1})",
                                                R"({"key":"download","pct":30})", R"({"key":"mount","pct":97})",
                                                R"({"key":"world","pct":100})"}));
  EXPECT_EQ(m_app->window_ops().back(), "close overlay");
  EXPECT_FALSE(m_app->has_window("overlay"));
  // The always-on-top call repeats each tick. Over at least 100 ms of world display at a 10 ms
  // tick, three or more are expected.
  EXPECT_GE(ops_named("set_always_on_top overlay true"), 3u) << "on top again on every tick";
}

// The spec is a borderless full-screen window kept above others and out of the taskbar, with no
// fixed width. The language is percent-encoded into the query, so &, =, # and space cannot add
// parameters or a fragment. An empty language leaves an empty value.
TEST_F(Follower, TheOverlayWindowIsTheFullScreenKeptAboveOne) {
  const auto spec = game::overlay_window_spec("en");
  EXPECT_EQ(spec.label, "overlay");
  EXPECT_EQ(spec.page, "overlay.html?lang=en");
  EXPECT_EQ(spec.title, "Marrowgate");
  EXPECT_TRUE(spec.fullscreen);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_TRUE(spec.focused);
  EXPECT_TRUE(spec.visible);
  EXPECT_TRUE(spec.resizable);
  EXPECT_FALSE(spec.width.has_value());
  // A language is a value in the page's address, never more of the address.
  EXPECT_EQ(game::overlay_window_spec("ka&x=1#top /").page, "overlay.html?lang=ka%26x%3D1%23top%20%2F");
  EXPECT_EQ(game::overlay_window_spec("").page, "overlay.html?lang=");
}

// The log is 300 ms old at start, past the 100 ms log_age allowance. It is never followed, even
// after a stage line is appended, so no stage at all goes out. The run ends only when the 600 ms
// log_wait runs out.
TEST_F(Follower, ALogCreatedBeforeTheAllowanceIsIgnoredHoweverFreshItsLines) {
  const fs::path log = m_folder / "CitizenFX_log_old.log";
  append(log, "");
  std::this_thread::sleep_for(300ms);
  auto t = quick();
  t.log_age = 100ms;
  t.log_wait = 600ms;
  start(t);
  std::this_thread::sleep_for(100ms);
  append(log, "OnConnectionProgress: Mounted x (1 of 2)\n");
  ASSERT_TRUE(ended_within(10s));
  EXPECT_TRUE(stages().empty());
  EXPECT_GE(m_ended_after, 600ms);
  EXPECT_EQ(m_app->window_ops().back(), "close overlay");
}

// The prefix must match case-sensitively at the start of the name, and names whose bytes are not
// UTF-8 are skipped. A file named exactly the prefix counts, and a missing folder gives nullopt.
TEST_F(Follower, OnlyUtf8NamesThatBeginWithThePrefixCount) {
  append(m_folder / "citizenfx_log_lower.log", "");
  append(m_folder / "CitizenFX_lo.log", "");
  append(m_folder / "CitizenFX_log_\xff\xfe.log", "");
  EXPECT_EQ(game::newest_client_log(m_folder, std::chrono::system_clock::now() - 10s), std::nullopt);
  append(m_folder / "CitizenFX_log_", "");
  EXPECT_EQ(game::newest_client_log(m_folder, std::chrono::system_clock::now() - 10s), m_folder / "CitizenFX_log_");
  EXPECT_EQ(game::newest_client_log(m_env.root() / "missing", std::chrono::system_clock::now() - 10s), std::nullopt);
}

// With no log at all, the follower waits out log_wait, sends no stage, and closes the overlay it
// opened.
TEST_F(Follower, NoLogInTimeClosesTheOverlay) {
  auto t = quick();
  t.log_wait = 300ms;
  start(t);
  ASSERT_TRUE(ended_within(10s));
  EXPECT_GE(m_ended_after, 300ms);
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(m_app->window_ops().back(), "close overlay");
}

// The listing of a missing folder fails, and that is treated like an empty folder, so log_wait
// ends the run.
TEST_F(Follower, AFolderThatCannotBeListedIsAnEmptyOne) {
  m_folder = m_env.root() / "does-not-exist";
  auto t = quick();
  t.log_wait = 200ms;
  start(t);
  ASSERT_TRUE(ended_within(10s));
  EXPECT_EQ(m_app->window_ops().back(), "close overlay");
}

// A log is found and connect goes out, but nothing more arrives, so the 400 ms overall limit ends
// it.
TEST_F(Follower, TheOverallLimitClosesAFollowedLog) {
  append(m_folder / "CitizenFX_log_a.log", "");
  auto t = quick();
  t.overall = 400ms;
  start(t);
  ASSERT_TRUE(ended_within(10s));
  EXPECT_GE(m_ended_after, 400ms);
  EXPECT_EQ(stages(), std::vector<std::string>{R"({"key":"connect","pct":-1})"});
  EXPECT_EQ(m_app->window_ops().back(), "close overlay");
}

// An error line ends the reading at once. The end line after it in the same write is never
// reached, so no world stage is sent.
TEST_F(Follower, AConnectionErrorClosesAtOnce) {
  const fs::path log = m_folder / "CitizenFX_log_a.log";
  append(log, "");
  start(quick());
  ASSERT_TRUE(testsupport::eventually([&] { return !stages().empty(); }));
  append(log, "OnConnectionError: Connection rejected\nLoadScreenFuncs::OnEnd\n");
  ASSERT_TRUE(ended_within(10s));
  EXPECT_EQ(stages(), std::vector<std::string>{R"({"key":"connect","pct":-1})"});
  EXPECT_EQ(m_app->window_ops().back(), "close overlay");
}

// The check always reports the client gone, yet the run lasts until the 400 ms client_grace has
// passed.
TEST_F(Follower, TheClientGoneEndsItNoEarlierThanTheGrace) {
  append(m_folder / "CitizenFX_log_a.log", "");
  auto t = quick();
  t.client_grace = 400ms;
  std::atomic<int> asked{0};
  start(t, [&] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(ended_within(10s));
  EXPECT_GE(m_ended_after, 400ms);
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(m_app->window_ops().back(), "close overlay");
}

// With the client always running, the 50 ms grace never applies. At a 20 ms check interval, the
// check is asked at least twice before the 500 ms overall limit ends it.
TEST_F(Follower, ARunningClientKeepsItGoing) {
  append(m_folder / "CitizenFX_log_a.log", "");
  auto t = quick();
  t.client_grace = 50ms;
  t.overall = 500ms;
  std::atomic<int> asked{0};
  start(t, [&] {
    ++asked;
    return true;
  });
  ASSERT_TRUE(ended_within(10s));
  EXPECT_GE(m_ended_after, 500ms) << "only the overall limit ended it";
  EXPECT_GE(asked.load(), 2);
}

// The registered overlay_dismiss command replies "null" and closes the overlay. The follower
// notices within a tick and ends without closing anything itself, so exactly one close is recorded
// and later lines give no stage.
TEST_F(Follower, ADismissedOverlayEndsItWithinATickAndNothingMoreIsSent) {
  const fs::path log = m_folder / "CitizenFX_log_a.log";
  append(log, "");
  start(quick());
  ASSERT_TRUE(testsupport::eventually([&] { return !stages().empty(); }));

  // The page's Escape, through the command the page calls.
  common::Runtime rt{1, 1};
  core::Dispatcher d{&rt};
  launcher::register_all_commands(d);
  // The reply callback may run on a runtime thread, so a promise carries the result back to the
  // test.
  std::promise<Result<std::string>> replied;
  ASSERT_TRUE(d.invoke("overlay_dismiss", common::json::Value::object(), m_app,
                       [&](Result<std::string> r) { replied.set_value(std::move(r)); }));
  auto reply = replied.get_future().get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "null");

  const auto dismissed = std::chrono::steady_clock::now();
  ASSERT_TRUE(ended_within(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - dismissed, 2s);
  append(log, "OnConnectionProgress: Mounted x (1 of 2)\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stages(), std::vector<std::string>{R"({"key":"connect","pct":-1})"});
  EXPECT_EQ(ops_named("close overlay"), 1u) << "the follower closes nothing more";

  // Once more with no overlay at all: still null, nothing closed.
  std::promise<Result<std::string>> again;
  // With the overlay already gone, a second dismiss still replies null and records no close.
  d.invoke("overlay_dismiss", common::json::Value::object(), m_app, [&](Result<std::string> r) { again.set_value(std::move(r)); });
  EXPECT_EQ(again.get_future().get(), Result<std::string>("null"));
  EXPECT_EQ(ops_named("close overlay"), 1u);
}

// The taken label makes create_window fail. The follower ends within 2 s with no stage, though the
// log already holds a mount line, and issues no close since no overlay exists.
TEST_F(Follower, AnOverlayThatCannotBeBuiltEndsItAtOnce) {
  m_app->set_windows({"main", "overlay"});  // the label is taken
  append(m_folder / "CitizenFX_log_a.log", "OnConnectionProgress: Mounted x (1 of 2)\n");
  start(quick());
  ASSERT_TRUE(ended_within(10s));
  EXPECT_LT(m_ended_after, 2s);
  EXPECT_TRUE(m_app->events().empty());
  EXPECT_EQ(m_app->window_ops(), std::vector<std::string>{"create_window overlay overlay.html?lang=ka"});
}

// An application whose window never comes.
class SilentApp : public RecordingApp {
 public:
  // The returned future is only fulfilled in the destructor, so the follower's wait for the window
  // can end only through overlay_wait. This override records no window operation, so window_ops
  // stays empty.
  std::future<Result<void>> create_window(core::WindowSpec) override { return m_never.get_future(); }
  ~SilentApp() override { m_never.set_value({}); }

 private:
  std::promise<Result<void>> m_never;
};

TEST_F(Follower, AnOverlayThatDoesNotAnswerInTimeEndsIt) {
  m_app = std::make_shared<SilentApp>();
  auto t = quick();
  t.overlay_wait = 300ms;
  start(t);
  ASSERT_TRUE(ended_within(10s));
  EXPECT_GE(m_ended_after, 300ms);
  EXPECT_TRUE(m_app->window_ops().empty());
}

// Reading resumes from the byte count already read.
TEST_F(Follower, OnlyAppendedBytesAreReadAndAShorterLogWaitsUntilItGrowsPast) {
  const fs::path log = m_folder / "CitizenFX_log_a.log";
  append(log, "");
  start(quick());
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 1; }));
  const std::string first = "OnConnectionProgress: Mounted a (1 of 4)\n";  // 41 bytes
  append(log, first);
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 2; }));

  // Cut shorter and rewritten: nothing until the file is longer than what was read.
  testsupport::write_text(log, "OnConnectionProgress: Mounted b (2 of 4)\n");  // 41 bytes again
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stages().size(), 2u);
  append(log, "OnConnectionProgress: Mounted c (3 of 4)\n");
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 3; }));
  EXPECT_EQ(stages()[2], R"({"key":"mount","pct":75})");

  append(log, "LoadScreenFuncs::OnEnd\n");
  ASSERT_TRUE(ended_within(10s));
}

// A line without its end is parsed as it stands: 1 of 2 gives 50. The ")" that later completes it
// is read as a new line that matches nothing, and verify 1 of 1 gives 100.
TEST_F(Follower, AnUnfinishedLastLineCountsAndItsRestArrivesAsANewLine) {
  const fs::path log = m_folder / "CitizenFX_log_a.log";
  append(log, "");
  start(quick());
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 1; }));
  append(log, "OnConnectionProgress: Mounted a (1 of 2");
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 2; }));
  std::this_thread::sleep_for(50ms);
  append(log, ")\nOnConnectionProgress: Verifying b (1 of 1)\n");
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 3; }));
  EXPECT_EQ(stages()[1], R"({"key":"mount","pct":50})");
  EXPECT_EQ(stages()[2], R"({"key":"verify","pct":100})");
  append(log, "LoadScreenFuncs::OnEnd\n");
  ASSERT_TRUE(ended_within(10s));
}

TEST_F(Follower, AHugeLineIsReadInBoundedPiecesAndTheLogGoesOn) {
  const fs::path log = m_folder / "CitizenFX_log_a.log";
  append(log, "");
  auto t = quick();
  // Each read is bounded by 64 KiB. The 8 MiB of junk has a byte every 4093 replaced, alternating
  // 0xFF and NUL, and yields no stage. The stage line after it still arrives as mount 100.
  t.read_limit = 64 * 1024;
  start(t);
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 1; }));
  // 8 MiB without a line end, with NULs and bytes that are not UTF-8, then a stage line.
  std::string junk(8 << 20, 'x');
  for (size_t i = 0; i < junk.size(); i += 4093) junk[i] = (i / 4093) % 2 ? '\0' : '\xff';
  append(log, junk + "\nOnConnectionProgress: Mounted z (1 of 1)\n");
  ASSERT_TRUE(testsupport::eventually([&] { return stages().size() == 2; }, 60s));
  EXPECT_EQ(stages()[1], R"({"key":"mount","pct":100})");
  append(log, "LoadScreenFuncs::OnEnd\n");
  ASSERT_TRUE(ended_within(60s));
}

// Each case gets its own environment, app and thread. After connect goes out, the log is removed
// or replaced by something that is not a regular file. Nothing more is sent, and the 600 ms
// overall limit ends the run with the overlay closed.
TEST_F(Follower, ALogReplacedByAFolderALinkToAPipeOrDeletedGivesNothingUntilTheLimits) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> replace;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"link to a pipe", [](const fs::path& p) {
         fs::remove(p);
         const fs::path fifo = p.parent_path() / "fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, p);
       }},
      {"link to a device", [](const fs::path& p) { fs::remove(p); fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::IsolatedEnv env;
    auto app = std::make_shared<RecordingApp>();
    const fs::path folder = env.root() / "logs";
    fs::create_directories(folder);
    const fs::path log = folder / "CitizenFX_log_a.log";
    append(log, "");
    auto t = quick();
    t.overall = 600ms;
    std::atomic<bool> ended{false};
    std::thread follower([&] {
      game::follow_game_log(app, folder, "en", t, [] { return true; });
      ended = true;
    });
    ASSERT_TRUE(testsupport::eventually([&] { return app->events().size() == 1; }));
    c.replace(log);
    EXPECT_TRUE(testsupport::eventually([&] { return ended.load(); }, 10s));
    follower.join();
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->window_ops().back(), "close overlay");
  }
}

// Before any overlay exists, emit_stage and close_overlay record nothing. Once open_overlay_window
// resolves, one stage goes out, and the close records "close overlay". A stage after the close is
// dropped.
TEST(OverlayWindow, StagesGoOutOnlyWhileTheOverlayIsOpenAndCloseClosesIt) {
  auto app = std::make_shared<RecordingApp>();
  game::emit_stage(app, "auth", -1);
  game::close_overlay(app);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(app->window_ops().empty());

  ASSERT_TRUE(game::open_overlay_window(app, "ka").get().has_value());
  game::emit_stage(app, "download", 30);
  game::close_overlay(app);
  game::emit_stage(app, "mount", 50);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0], (std::pair<std::string, std::string>{"stage", R"({"key":"download","pct":30})"}));
  EXPECT_EQ(app->window_ops().back(), "close overlay");
}

}  // namespace
