// ctest-lock: game-processes
// The game-window guard on a real X server, with no window manager and with openbox: windows made
// here carry the process ids of stand-in processes under game and client names, so that the
// guard sees them as the game's; the stand-in client's own game window takes part end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/data_dir.hpp"
#include "core/process_probes.hpp"
#include "fake_client/fake_client.hpp"
#include "game/guard.hpp"
#include "platform/processes.hpp"
#include "support/async.hpp"
#include "support/ico.hpp"
#include "support/temp_env.hpp"
#include "support/x_client.hpp"
#include "support/x_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::IcoImage;
using testsupport::TempDir;
using testsupport::WindowManager;
using testsupport::XClient;
using testsupport::XWindow;

namespace {

const std::vector<IcoImage> icon_images = {{16, 0xffc01020}, {32, 0x80204060}};

game::GuardTimings fast() {
  game::GuardTimings t;
  t.start_delay = 0ms;
  t.pass = 50ms;
  t.client_check_every = 4;
  return t;
}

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
  ~NamedProcess() { end(); }
  int pid() const { return m_child->pid(); }
  void end() {
    if (!m_child) return;
    (void)m_child->kill();
    (void)m_child->wait();
    m_child.reset();
  }

 private:
  std::optional<platform::ChildProcess> m_child;
};

// launch_watcher on a thread of its own. The blocker's thread is kept here too and joined, so
// that no connection of the guard outlives the test's X server.
class GuardRun {
 public:
  GuardRun(std::optional<fs::path> icon, game::GuardTimings timings) {
    timings.start_thread = [this](std::function<void()> body) {
      m_blocker = std::thread([this, body = std::move(body)] {
        body();
        m_blocker_done = true;
      });
      return true;
    };
    m_thread = std::thread([this, icon, timings] {
      game::launch_watcher(icon, timings);
      m_done = true;
    });
  }
  ~GuardRun() {
    if (!eventually([&] { return m_done.load(); }, 60s)) {
      ADD_FAILURE() << "the guard never ended";
      std::abort();
    }
    m_thread.join();
    if (!m_blocker.joinable()) return;
    if (!eventually([&] { return m_blocker_done.load(); }, 10s)) {
      ADD_FAILURE() << "the F8 blocker outlived its guard";
      std::abort();
    }
    m_blocker.join();
  }
  bool ended() const { return m_done.load(); }
  bool ends_within(std::chrono::milliseconds limit) {
    return eventually([&] { return m_done.load(); }, limit);
  }

 private:
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_blocker_done{false};
  std::thread m_blocker;
  std::thread m_thread;
};

std::string property_text(XClient& c, XWindow w, const std::string& name) {
  auto p = c.property(w, name);
  return p ? p->bytes : "<none>";
}

std::vector<std::uint32_t> icon_of(XClient& c, XWindow w) {
  auto p = c.property(w, "_NET_WM_ICON");
  return p ? p->items : std::vector<std::uint32_t>{};
}

class GuardOnX : public ::testing::TestWithParam<WindowManager> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(client.ok()) << "cannot connect to " << server.display();
    setenv("DISPLAY", server.display().c_str(), 1);
    // Probes see the whole machine: another build folder's test run may briefly hold a client.
    ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
        << "a client-like process already runs on this machine";
    ASSERT_FALSE(game::guard_active.load());
    game::game_window.store(0);
    game::game_icon.store(nullptr);
    testsupport::write_text(icon_path, testsupport::make_ico(icon_images));
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  bool managed() const { return GetParam() == WindowManager::openbox; }

  // Types `key`, then a marker key, and answers the presses the window got once the marker came.
  std::vector<std::string> typed(XWindow w, const std::string& key, const std::vector<std::string>& mods = {}) {
    std::size_t before = client.keys(w).size();
    client.type(key, mods);
    client.type("z");
    eventually([&] {
      auto k = client.keys(w);
      return std::find(k.begin() + static_cast<long>(before), k.end(), "z") != k.end();
    });
    auto k = client.keys(w);
    return std::vector<std::string>(k.begin() + static_cast<long>(before), k.end());
  }
  // Gives `w` the focus and waits until a key typed reaches it: what a test of keys starts from is
  // that keys arrive, which the focus the server reports does not show by itself (a manager slowed
  // by load may still move it once more after the windows just made). Each try types a letter of
  // its own and waits for that one: keys reach a window in the order they were typed, so no key of
  // an earlier try can still be on its way to `w` afterwards.
  bool focus_until_keys_arrive(XWindow w) {
    for (const char* letter : {"q", "w", "e", "r", "t", "y", "u", "i", "o", "p"}) {
      if (!client.focus(w)) continue;
      const std::size_t before = client.keys(w).size();
      client.type(letter);
      if (eventually([&] {
            auto k = client.keys(w);
            return std::find(k.begin() + static_cast<long>(before), k.end(), letter) != k.end();
          }, 2s))
        return true;
    }
    return false;
  }
  const std::vector<std::string> blocked{"z"};
  const std::vector<std::string> passed{"F8", "z"};

  testsupport::XServer server{GetParam()};
  XClient client{server.display()};
  TempDir dir;
  fs::path icon_path = dir.path() / "app.ico";
};

TEST_P(GuardOnX, BrandsTheVisibleUnownedWindowsOfGameProcessesOnly) {
  NamedProcess game(dir.path(), "Marrowgate_b3258_GTAProcess.exe");
  NamedProcess launcher_client(dir.path(), "Marrowgate.exe");
  NamedProcess notes(dir.path(), "notepad.exe");
  XWindow main = client.create({.title = "Grand Theft Auto V", .pid = game.pid()});
  XWindow titled = client.create({.title = "Marrowgate", .pid = game.pid()});
  XWindow hidden = client.create({.title = "Hidden", .pid = game.pid(), .map = false});
  XWindow dialog = client.create({.title = "Dialog", .pid = game.pid(), .transient_for = main});
  XWindow note = client.create({.title = "Notes", .pid = notes.pid()});
  XWindow own = client.create({.title = "Client", .pid = launcher_client.pid()});
  auto untouched_icon = icon_of(client, note);  // openbox's default icon, or none
  int titled_changes = client.property_changes(titled, "_NET_WM_NAME") + client.property_changes(titled, "WM_NAME");
  const auto ours = testsupport::icon_layout(icon_images);

  GuardRun run(icon_path, fast());
  for (XWindow w : {main, own}) {
    EXPECT_TRUE(eventually([&] {
      return property_text(client, w, "_NET_WM_NAME") == "Marrowgate" && property_text(client, w, "WM_NAME") == "Marrowgate" &&
             icon_of(client, w) == ours;
    })) << property_text(client, w, "_NET_WM_NAME");
  }
  EXPECT_TRUE(eventually([&] { return icon_of(client, titled) == ours; }));
  // The icon is given again on every pass.
  client.set_cardinals(titled, "_NET_WM_ICON", {1, 1, 0xff000000});
  EXPECT_TRUE(eventually([&] { return icon_of(client, titled) == ours; }));

  // The client still runs, so the guard goes on through several of its checks.
  std::this_thread::sleep_for(4 * 4 * 50ms);
  EXPECT_FALSE(run.ended());
  EXPECT_TRUE(game::guard_active.load());
  // A window titled right already is not written again.
  EXPECT_EQ(client.property_changes(titled, "_NET_WM_NAME") + client.property_changes(titled, "WM_NAME"),
            titled_changes);
  EXPECT_EQ(property_text(client, hidden, "_NET_WM_NAME"), "Hidden");
  EXPECT_EQ(property_text(client, dialog, "_NET_WM_NAME"), "Dialog");
  EXPECT_EQ(property_text(client, note, "_NET_WM_NAME"), "Notes");
  EXPECT_EQ(property_text(client, note, "WM_NAME"), "Notes");
  EXPECT_NE(icon_of(client, hidden), ours);
  EXPECT_NE(icon_of(client, dialog), ours);
  EXPECT_EQ(icon_of(client, note), untouched_icon);
  // Only a window of a game process is remembered, never the client's own.
  XWindow remembered = game::game_window.load();
  EXPECT_TRUE(remembered == main || remembered == titled) << remembered;

  game.end();
  EXPECT_FALSE(run.ended());  // the client itself still runs
  launcher_client.end();
  EXPECT_TRUE(run.ends_within(10s));
  EXPECT_FALSE(game::guard_active.load());
  // Never cleared. The guard went on looking until the game ended and may have remembered the
  // game's other window since the first read: either one is right, nothing else is.
  const XWindow last = game::game_window.load();
  EXPECT_TRUE(last == main || last == titled) << last;
}

TEST_P(GuardOnX, F8IsSwallowedWhileAGameWindowIsInFront) {
  NamedProcess game(dir.path(), "FiveM_b3258_GameProcess.exe");
  XWindow g = client.create({.title = "Game", .pid = game.pid()});
  // The test's own window: its process is no game.
  XWindow mine = client.create({.title = "Launcher"});
  ASSERT_TRUE(focus_until_keys_arrive(g));
  ASSERT_EQ(typed(g, "F8"), passed);

  GuardRun run(std::nullopt, fast());
  EXPECT_TRUE(eventually([&] { return typed(g, "F8") == blocked; }));
  EXPECT_EQ(typed(g, "F8", {"Shift_L"}), blocked);
  EXPECT_EQ(typed(g, "F8", {"Alt_L"}), blocked);
  EXPECT_EQ(typed(g, "a"), (std::vector<std::string>{"a", "z"}));

  ASSERT_TRUE(client.focus(mine));
  EXPECT_EQ(typed(mine, "F8"), passed);

  // A game window that comes while the guard runs is guarded as well.
  XWindow later = client.create({.title = "Game 2", .pid = game.pid()});
  ASSERT_TRUE(client.focus(later));
  EXPECT_TRUE(eventually([&] { return typed(later, "F8") == blocked; }));

  ASSERT_TRUE(client.focus(g));
  EXPECT_EQ(typed(g, "F8"), blocked);
  // F8 put on another key as well while the guard runs: that key is kept away too.
  int spare = client.unused_keycode();
  ASSERT_NE(spare, 0);
  client.map_key(spare, "F8");
  auto typed_spare = [&] {
    std::size_t before = client.keys(g).size();
    client.type_keycode(spare);
    client.type("z");
    eventually([&] { return client.keys(g).size() > before && client.keys(g).back() == "z"; });
    auto k = client.keys(g);
    return std::vector<std::string>(k.begin() + static_cast<long>(before), k.end());
  };
  EXPECT_TRUE(eventually([&] { return typed_spare() == blocked; }));
  EXPECT_EQ(typed(g, "F8"), blocked);

  game.end();
  ASSERT_TRUE(run.ends_within(10s));
  // The guard has let go: F8 reaches the same window again.
  EXPECT_TRUE(eventually([&] { return typed(g, "F8") == passed; }, 2s));
}

TEST_P(GuardOnX, TheStandInClientsGameWindow) {
  fs::path folder = dir.path() / "client";
  for (bool with_pid : {true, false}) {
    SCOPED_TRACE(with_pid ? "_NET_WM_PID" : "process from the server");
    std::error_code ec;
    fs::remove(folder / "fake-client.stop", ec);
    fs::remove(folder / "fake-game-keys.txt", ec);
    auto exe = fake_client::install(folder, std::string("game_process=Marrowgate_b3258_GTAProcess.exe\n") +
                                                "game_window=Grand Theft Auto V\n" +
                                                (with_pid ? "" : "game_window_pid=0\n"));
    auto play = platform::spawn({exe, {"-b3258", "+connect", "127.0.0.1:30120"}, folder, {}});
    ASSERT_TRUE(play) << play.error();
    XWindow w = 0;
    ASSERT_TRUE(eventually([&] {
      auto keys = testsupport::read_text_or_empty(folder / "fake-game-keys.txt");
      if (!keys.starts_with("window ")) return false;
      w = std::stoul(keys.substr(7, keys.find('\n') - 7), nullptr, 16);
      return true;
    }));
    EXPECT_EQ(property_text(client, w, "_NET_WM_NAME"), "Grand Theft Auto V");

    GuardRun run(icon_path, fast());
    EXPECT_TRUE(eventually([&] {
      return property_text(client, w, "_NET_WM_NAME") == "Marrowgate" && icon_of(client, w) == testsupport::icon_layout(icon_images);
    }));
    EXPECT_EQ(property_text(client, w, "WM_NAME"), "Marrowgate");

    // The game records what reaches it; "a" follows F8, so F8 has had its chance by then.
    ASSERT_TRUE(client.focus(w));
    auto presses = [&] {
      std::vector<std::string> out;
      std::istringstream in(testsupport::read_text_or_empty(folder / "fake-game-keys.txt"));
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("press ")) out.push_back(line.substr(6));
      return out;
    };
    EXPECT_TRUE(eventually([&] {
      std::size_t before = presses().size();
      client.type("F8");
      client.type("a");
      if (!eventually([&] { return presses().size() > before && presses().back() == "a"; }, 2s)) return false;
      auto now = presses();
      return std::vector<std::string>(now.begin() + static_cast<long>(before), now.end()) == std::vector<std::string>{"a"};
    }));
    EXPECT_EQ(game::game_window.load(), w);

    fake_client::stop_play(folder);
    EXPECT_EQ(play->wait(), 0);
    EXPECT_TRUE(run.ends_within(10s));
    EXPECT_FALSE(game::guard_active.load());
  }
}

TEST_P(GuardOnX, GuardTestNameMakesThatProcessTheOnlyGame) {
  NamedProcess tested(dir.path(), "Notepad.exe");
  NamedProcess game(dir.path(), "Marrowgate_b3258_GTAProcess.exe");
  XWindow note = client.create({.title = "Notes", .pid = tested.pid()});
  XWindow g = client.create({.title = "Game", .pid = game.pid()});
  auto host = platform::spawn(
      {fs::path(std::getenv("MGX_BUILD_DIR")) / "tests" / "x11" / "guard_host", {"NOTEPAD.EXE", icon_path.string()}, {}, {}});
  ASSERT_TRUE(host) << host.error();

  EXPECT_TRUE(eventually([&] {
    return property_text(client, note, "_NET_WM_NAME") == "Marrowgate" && icon_of(client, note) == testsupport::icon_layout(icon_images);
  }));
  ASSERT_TRUE(focus_until_keys_arrive(note));
  EXPECT_TRUE(eventually([&] { return typed(note, "F8") == blocked; }));
  ASSERT_TRUE(client.focus(g));
  EXPECT_EQ(typed(g, "F8"), passed);
  // Several passes later the game's window is still its own, and the guard still runs.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(property_text(client, g, "_NET_WM_NAME"), "Game");
  EXPECT_NE(icon_of(client, g), testsupport::icon_layout(icon_images));
  auto running = host->poll();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);
  (void)host->kill();
  (void)host->wait();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, GuardOnX, ::testing::Values(WindowManager::none, WindowManager::openbox),
                         [](const auto& info) { return std::string(testsupport::to_string(info.param)); });

class GuardLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
        << "a client-like process already runs on this machine";
    ASSERT_FALSE(game::guard_active.load());
  }
  std::string log() { return testsupport::read_text_or_empty(core::app_dir() / "launcher.log"); }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  TempDir dir;
};

TEST_F(GuardLifetime, OneGuardAtATime) {
  unsetenv("DISPLAY");
  NamedProcess running(dir.path(), "Marrowgate.exe");
  GuardRun first(std::nullopt, fast());
  ASSERT_TRUE(eventually([] { return game::guard_active.load(); }));
  auto icon_before = game::game_icon.load();
  testsupport::write_text(dir.path() / "app.ico", testsupport::make_ico(icon_images));

  auto second_timings = fast();
  second_timings.start_delay = 100ms;
  {
    GuardRun second(dir.path() / "app.ico", second_timings);
    // The second finds the guard taken after its delay and ends without touching anything.
    EXPECT_TRUE(second.ends_within(5s));
  }
  EXPECT_FALSE(first.ended());
  EXPECT_TRUE(game::guard_active.load());
  EXPECT_EQ(game::game_icon.load(), icon_before);

  running.end();
  EXPECT_TRUE(first.ends_within(10s));
  EXPECT_FALSE(game::guard_active.load());
}

TEST_F(GuardLifetime, WithoutADisplayTheGuardStillClaimsAndReleases) {
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  const std::vector<Case> cases = {{std::nullopt, "DISPLAY is not set"}, {":4999", "cannot open display \":4999\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.display)
      setenv("DISPLAY", c.display->c_str(), 1);
    else
      unsetenv("DISPLAY");
    std::string before = log();
    NamedProcess running(dir.path(), "Marrowgate_b3258_GameProcess.exe");
    {
      GuardRun run(std::nullopt, fast());
      ASSERT_TRUE(eventually([] { return game::guard_active.load(); }));
      std::this_thread::sleep_for(4 * 4 * 50ms);
      EXPECT_FALSE(run.ended());
      running.end();
      EXPECT_TRUE(run.ends_within(10s));
    }
    EXPECT_FALSE(game::guard_active.load());
    std::string added = log().substr(before.size());
    EXPECT_EQ(count(added, "\n"), 1) << added;
    EXPECT_EQ(count(added, "game-window guard: no X display (" + c.reason + ")"), 1) << added;
  }
  unsetenv("DISPLAY");
}

TEST_F(GuardLifetime, NoThreadForTheBlockerEndsTheGuard) {
  unsetenv("DISPLAY");
  NamedProcess running(dir.path(), "Marrowgate.exe");
  auto timings = fast();
  int asked = 0;
  timings.start_thread = [&](std::function<void()>) {
    ++asked;
    EXPECT_TRUE(game::guard_active.load());
    return false;
  };
  game::launch_watcher(std::nullopt, timings);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(game::guard_active.load());
  EXPECT_EQ(count(log(), "game-window guard: no thread could be started for the F8 blocker; the guard ends"), 1);

  // The claim is free again for the next launch.
  GuardRun next(std::nullopt, fast());
  EXPECT_TRUE(eventually([] { return game::guard_active.load(); }));
  running.end();
  EXPECT_TRUE(next.ends_within(10s));
}

}  // namespace
