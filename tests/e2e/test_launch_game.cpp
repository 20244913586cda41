// ctest-lock: game-processes
// The play launch asked by the page of the real program: the stand-in client installed, a
// signed-in session on disk; the reply, the hand-off, what the client was started with, and the
// guard branding the game's window on the program's own display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/process_probes.hpp"
#include "core/session.hpp"
#include "fake_client/fake_client.hpp"
#include "platform/processes.hpp"
#include "shell_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string prelude = R"JS(
const mgx = window.__MGX__;
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }));
)JS";

std::string xprop(const e2e::Shell& shell, const std::string& id, const std::string& prop) {
  return e2e::command_output("DISPLAY=" + shell.display() + " xprop -id " + id + " " + prop + " 2>&1");
}

TEST(LaunchFromThePage, TheClientStartsWithTheSessionAndItsGameWindowIsBranded) {
  ASSERT_TRUE(e2e::wait_until([] { return !core::client_process_running(); }, 10s))
      << "a client-like process already runs on this machine";
  testsupport::IsolatedEnv env;
  const fs::path client = env.root() / "client";
  testsupport::ScopedEnv client_dir("MGX_CLIENT_DIR", client.string());
  const fs::path exe = fake_client::install(
      client, "game_process=Marrowgate_b3258_GTAProcess.exe\ngame_window=Grand Theft Auto V\n");
  ASSERT_TRUE(core::write_stored_session(core::Session{"tok-e2e", "ref", core::now_secs() + 3600,
                                                       core::DiscordUser{"42", "sam", std::nullopt, std::nullopt}}));
  testsupport::write_text(env.app_dir() / "server-test.txt", "127.0.0.1:30120\n");

  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + "settle(mgx.invoke('launch_game')).then(done);");
  ASSERT_TRUE(r["ok"].is_object()) << r.dump();
  EXPECT_EQ(r["ok"]["client"], exe.string());
  EXPECT_EQ(r["ok"]["args"], (Json{"-b3258", "+connect", "127.0.0.1:30120"}));
  ASSERT_TRUE(r["ok"]["pid"].is_number_unsigned());

  // The page's own start-up may have run the client in other modes as well: the play run is the
  // one that counts.
  Json run;
  ASSERT_TRUE(e2e::wait_until([&] {
    for (const auto& rec : fake_client::runs(client))
      if (rec["mode"] == "play") run = rec;
    return !run.is_null();
  }, 10s));
  EXPECT_EQ(run["pid"], r["ok"]["pid"]);
  EXPECT_EQ(run["MGX_PROGRESS_FILE"], (env.app_dir() / "game-progress.txt").string());
  EXPECT_EQ(run["CitizenFX_NoTenUI"], "1");

  const fs::path handoff = env.app_dir() / "handoff.json";
  Json h = Json::parse(testsupport::read_text(handoff));
  EXPECT_EQ(h["token"], "tok-e2e");
  EXPECT_EQ(h["discord_id"], "42");
  EXPECT_EQ(h["server"], "127.0.0.1:30120");
  struct stat st {};
  ASSERT_EQ(::stat(handoff.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_regular_file(env.app_dir() / "app.ico"));

  // The game's window, opened on the program's display, gets the product's title.
  std::string id;
  ASSERT_TRUE(e2e::wait_until([&] { return !(id = e2e::game_window_id(client)).empty(); }, 15s));
  EXPECT_TRUE(e2e::wait_until([&] {
    return xprop(shell, id, "_NET_WM_NAME").find("\"Marrowgate\"") != std::string::npos &&
           xprop(shell, id, "_NET_WM_ICON").find("_NET_WM_ICON(CARDINAL)") != std::string::npos;
  }, 15s)) << xprop(shell, id, "_NET_WM_NAME");

  // The client ends; the guard notices within one of its client checks (about 3 s), and only
  // then does the program end, so that no guard thread runs while it shuts down.
  fake_client::stop_play(client);
  const int pid = r["ok"]["pid"].get<int>();
  EXPECT_TRUE(e2e::wait_until([&] { return !platform::process_image_name(pid); }, 10s));
  std::this_thread::sleep_for(4s);
  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value()) << "the program did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

}  // namespace
