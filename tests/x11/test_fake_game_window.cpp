// ctest-lock: game-processes
// The stand-in client's game process with a window: what it shows and what it records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/process_probes.hpp"
#include "fake_client/fake_client.hpp"
#include "platform/processes.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"
#include "support/x_client.hpp"
#include "support/x_server.hpp"

namespace fs = std::filesystem;
using testsupport::eventually;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::read_text_or_empty(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FakeGameWindow, ShowsItsWindowRecordsKeysAndGoesWithThePlayRun) {
  testsupport::XServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  testsupport::XClient x(server.display());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
      << "a client-like process already runs on this machine";
  testsupport::TempDir dir;
  fs::path folder = dir.path() / "client";
  fs::path keys = dir.path() / "keys.txt";

  for (bool with_pid : {true, false}) {
    SCOPED_TRACE(with_pid ? "with _NET_WM_PID" : "without _NET_WM_PID");
    std::error_code ec;
    fs::remove(keys, ec);
    fs::remove(folder / "fake-client.stop", ec);
    auto exe = fake_client::install(folder, "game_process=Marrowgate_b3258_GTAProcess.exe\n"
                                            "game_window=Grand Theft Auto V\n"
                                            "keys=" + keys.string() + "\n" +
                                            (with_pid ? "" : "game_window_pid=0\n"));
    auto play = platform::spawn({exe, {"-b3258", "+connect", "127.0.0.1:30120"}, folder, {{"DISPLAY", server.display()}}});
    ASSERT_TRUE(play) << play.error();
    ASSERT_TRUE(eventually([&] { return !lines_of(keys).empty(); }));
    std::string first = lines_of(keys)[0];
    ASSERT_TRUE(first.starts_with("window 0x")) << first;
    testsupport::XWindow w = std::stoul(first.substr(7), nullptr, 16);

    EXPECT_EQ(x.property(w, "_NET_WM_NAME")->bytes, "Grand Theft Auto V");
    EXPECT_EQ(x.property(w, "WM_NAME")->bytes, "Grand Theft Auto V");
    auto runs = fake_client::runs(folder);
    ASSERT_FALSE(runs.empty());
    auto pid = x.property(w, "_NET_WM_PID");
    if (with_pid) {
      ASSERT_TRUE(pid);
      EXPECT_EQ(pid->items, std::vector<std::uint32_t>{runs.back()["pid"].get<std::uint32_t>()});
      EXPECT_EQ(runs.back()["mode"], "game");
    } else {
      EXPECT_FALSE(pid);
    }

    ASSERT_TRUE(x.focus(w));
    x.type("F8", {"Shift_L"});
    x.type("a");
    EXPECT_TRUE(eventually([&] { return lines_of(keys).size() == 7; }));
    EXPECT_EQ(lines_of(keys), (std::vector<std::string>{first, "press Shift_L", "press F8", "release F8", "release Shift_L",
                                                         "press a", "release a"}));

    fake_client::stop_play(folder);
    EXPECT_EQ(play->wait(), 0);
    EXPECT_TRUE(eventually([] { return !core::game_process_running(); }));
    EXPECT_FALSE(x.property(w, "WM_NAME"));  // the window went with its process
  }
}

}  // namespace
