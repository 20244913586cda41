// ctest-lock: game-processes
// The restart-flag watcher in the real program under Xvfb with a window manager: a game process
// (a program whose name says so) goes away while a fresh flag lies in the data folder, the main
// page hears "game-restart" every second, the main window comes forward, and when the game is
// back it goes down again. The program waits 3 s for the returning game instead of 12 s.
#include <cstdlib>

#include "e2e/shell_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
using testsupport::WindowManager;
namespace fs = std::filesystem;

using e2e::xprop;
using e2e::main_window;
using e2e::minimised;

namespace {

// A stand-in game process: a copy of sleep whose name contains "gtaprocess".
platform::ChildProcess start_game(const fs::path& dir) {
  const fs::path exe = dir / "mgx_e2e_gtaprocess";
  if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
  auto child = platform::spawn({exe, {"600"}, {}, {}});
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

Json notices(e2e::Shell& s) { return s.run("done(window.__notices);"); }

}  // namespace

TEST(RestartVeil, EventsReachTheMainPageAndTheWindowComesForwardThenGoesDown) {
  testsupport::IsolatedEnv env;
  ASSERT_EQ(::setenv("MGX_E2E_RESTART_BACK_MS", "3000", 1), 0);
  auto game = start_game(env.root());
  e2e::Shell s(env, {}, e2e::e2e_program(), WindowManager::openbox);
  ::unsetenv("MGX_E2E_RESTART_BACK_MS");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s.run(R"JS(
    window.__notices = [];
    window.__MGX__.listen('game-restart', (e) => window.__notices.push(e.payload)).then(() => done(true));
  )JS"), true);

  const std::string id = main_window(s);
  ASSERT_FALSE(id.empty()) << xprop(s, "-root _NET_CLIENT_LIST");
  s.run("window.__MGX__.invoke('e2e_window', {op: 'minimize', label: 'main'}).then(() => done(true));");
  ASSERT_TRUE(e2e::wait_until([&] { return minimised(s, id); }, 10s));

  // A fresh flag while the game runs: nothing yet.
  testsupport::write_text(env.app_dir() / "restart.flag", "");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(notices(s), Json::array()) << "the wait begins only once the game has gone";
  EXPECT_TRUE(minimised(s, id));

  // The game goes: the window comes forward and the seconds count up.
  ASSERT_TRUE(game.kill().has_value());
  (void)game.wait();
  ASSERT_TRUE(e2e::wait_until([&] { return notices(s).size() >= 3; }, 15s)) << notices(s).dump();
  Json got = notices(s);
  EXPECT_EQ(got[0], (Json{{"on", true}, {"secs", 0}}));
  EXPECT_EQ(got[1], (Json{{"on", true}, {"secs", 1}}));
  EXPECT_EQ(got[2]["on"], true);
  EXPECT_TRUE(e2e::wait_until([&] { return !minimised(s, id); }, 10s)) << xprop(s, "-id " + id + " _NET_WM_STATE");
  EXPECT_NE(testsupport::read_text_or_empty(env.app_dir() / "launcher.log")
                .find("restart: game closed for a server restart, waiting for it to reopen"),
            std::string::npos);

  // The game is back: after 3 s the wait ends once, the flag goes and the window goes down.
  auto back = start_game(env.root());
  ASSERT_TRUE(e2e::wait_until([&] {
    Json n = notices(s);
    return n.is_array() && !n.empty() && n.back() == Json{{"on", false}, {"secs", 0}};
  }, 20s)) << notices(s).dump();
  EXPECT_FALSE(fs::exists(env.app_dir() / "restart.flag"));
  EXPECT_TRUE(e2e::wait_until([&] { return minimised(s, id); }, 10s));
  EXPECT_NE(testsupport::read_text_or_empty(env.app_dir() / "launcher.log").find("restart: game is back"), std::string::npos);
  got = notices(s);
  int offs = 0;
  for (const auto& n : got) offs += n["on"] == false;
  EXPECT_EQ(offs, 1) << got.dump();
  EXPECT_GE(got.size(), 6u) << "one event a second, also while the game is back: " << got.dump();

  (void)back.kill();
  auto rc = s.end();
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << s.stderr_text();
}
