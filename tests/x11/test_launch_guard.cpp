// ctest-lock: game-processes
// A play launch on a real X server: the stand-in client's game process opens its window, the
// guard that the launch leaves behind brands it and keeps F8 from it, and ends with the client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process_probes.hpp"
#include "fake_client/fake_client.hpp"
#include "game/guard.hpp"
#include "game/launch.hpp"
#include "pages/app_icon.hpp"
#include "platform/processes.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"
#include "support/x_client.hpp"
#include "support/x_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::XClient;
using testsupport::XWindow;

namespace {

std::string property_text(XClient& c, XWindow w, const std::string& name) {
  auto p = c.property(w, name);
  return p ? p->bytes : "<none>";
}

// The sizes of the images in a _NET_WM_ICON value (width, height, pixels, ...).
std::vector<std::uint32_t> icon_sizes(XClient& c, XWindow w) {
  std::vector<std::uint32_t> out;
  auto p = c.property(w, "_NET_WM_ICON");
  if (!p) return out;
  const auto& v = p->items;
  for (std::size_t i = 0; i + 1 < v.size(); i += 2 + static_cast<std::size_t>(v[i]) * v[i + 1]) out.push_back(v[i]);
  return out;
}

TEST(LaunchOnX, TheLaunchedClientsGameWindowIsGuardedUntilTheClientEnds) {
  testsupport::XServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  XClient x(server.display());
  ASSERT_TRUE(x.ok());
  testsupport::ScopedEnv display("DISPLAY", server.display());
  ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
      << "a client-like process already runs on this machine";
  ASSERT_FALSE(game::guard_active.load());

  testsupport::IsolatedEnv env;
  const fs::path client = env.root() / "client";
  testsupport::ScopedEnv client_dir("MGX_CLIENT_DIR", client.string());
  fake_client::install(client, "game_process=Marrowgate_b3258_GTAProcess.exe\ngame_window=Grand Theft Auto V\n");
  testsupport::write_text(env.app_dir() / "server-test.txt", "127.0.0.1:30120");
  auto app = std::make_shared<testsupport::RecordingApp>();
  app->state().session.access_token = "t";

  std::mutex m;
  std::vector<std::thread> threads;
  auto starter = [&](std::function<void()> body) {
    std::lock_guard lock(m);
    threads.emplace_back(std::move(body));
    return true;
  };
  game::LaunchOptions o;
  o.launcher_icon = pages::app_icon();
  o.start_thread = starter;
  o.guard.start_delay = 300ms;
  o.guard.pass = 50ms;
  o.guard.client_check_every = 4;
  o.guard.start_thread = starter;
  auto info = game::launch_game(app, o);
  ASSERT_TRUE(info) << info.error();

  XWindow w = 0;
  ASSERT_TRUE(eventually([&] {
    auto keys = testsupport::read_text_or_empty(client / "fake-game-keys.txt");
    if (!keys.starts_with("window ")) return false;
    w = std::stoul(keys.substr(7, keys.find('\n') - 7), nullptr, 16);
    return true;
  }));
  // One pass sets the title, then the icon, then remembers the window.
  const std::vector<std::uint32_t> sizes = {16, 24, 32, 48, 64, 256};
  EXPECT_TRUE(eventually([&] {
    return property_text(x, w, "_NET_WM_NAME") == "Marrowgate" && icon_sizes(x, w) == sizes &&
           game::game_window.load() == w;
  })) << property_text(x, w, "_NET_WM_NAME") << " " << icon_sizes(x, w).size();
  EXPECT_EQ(property_text(x, w, "WM_NAME"), "Marrowgate");

  // F8 is swallowed, "a" comes through; the game records every press it gets.
  ASSERT_TRUE(x.focus(w));
  auto presses = [&] {
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_text_or_empty(client / "fake-game-keys.txt"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("press ")) out.push_back(line.substr(6));
    return out;
  };
  auto typed = [&](const std::string& key) {
    std::size_t before = presses().size();
    x.type(key);
    x.type("a");
    eventually([&] { return presses().size() > before && presses().back() == "a"; }, 3s);
    auto now = presses();
    return std::vector<std::string>(now.begin() + static_cast<long>(before), now.end());
  };
  EXPECT_TRUE(eventually([&] { return typed("F8") == std::vector<std::string>{"a"}; }));

  // The client ends: so does the guard, and F8 would pass again (the window went with the game).
  fake_client::stop_play(client);
  EXPECT_TRUE(eventually([&] { return !platform::process_image_name(static_cast<int>(info->pid)); }));
  EXPECT_TRUE(eventually([] { return !game::guard_active.load(); }));
  for (std::size_t i = 0;; ++i) {
    std::thread t;
    {
      std::lock_guard lock(m);
      if (i >= threads.size()) break;
      t = std::move(threads[i]);
    }
    t.join();
  }
}

}  // namespace
