// ctest-lock: game-processes
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/process_probes.hpp"
#include "fake_client/fake_client.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_text;

using testsupport::eventually;

namespace {


class FakeClient : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path client = dir.path() / "client";
  fs::path progress = dir.path() / "prepare-progress.txt";

  platform::ChildProcess start(const fs::path& exe, std::vector<std::string> args) {
    auto c = platform::spawn({exe, std::move(args), client, {{"MGX_PROGRESS_FILE", progress.string()}, {"CitizenFX_NoTenUI", "1"}}});
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }

  // Every distinct content the progress file showed while the child ran, in order.
  std::vector<std::string> watch_progress(platform::ChildProcess& child, int& exit_code) {
    std::vector<std::string> seen;
    for (;;) {
      auto done = child.poll();
      if (!done) throw std::runtime_error(done.error());
      if (auto text = platform::read_file(progress); text && (seen.empty() || seen.back() != *text))
        seen.push_back(*text);
      if (*done) {
        exit_code = **done;
        return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(FakeClient, PreparationRunWritesItsProgressAndEndsWithTheChosenCode) {
  // Each content stays for a quarter second, as long as the launcher's own poll period.
  auto exe = fake_client::install(client,
                                  "# preparation\n"
                                  "step_ms=250\n"
                                  "progress=stage=download\\ndone=500\\ntotal=2000\\nbps=100\n"
                                  "progress=stage=verify\\r\\npct=12.5\\r\\n\n"
                                  "progress=no equals sign here \\\\ at all\n"
                                  "prepare_exit=3\n");
  auto child = start(exe, {"-b3258", "-mgxprepare"});
  int exit_code = -1;
  auto seen = watch_progress(child, exit_code);
  EXPECT_EQ(exit_code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"stage=download\ndone=500\ntotal=2000\nbps=100",
                                            "stage=verify\r\npct=12.5\r\n", "no equals sign here \\ at all"}));

  for (int code : {0, 7}) {
    fake_client::install(client, "step_ms=1\nprepare_exit=" + std::to_string(code) + "\n");
    EXPECT_EQ(start(exe, {"-b3258", "-mgxprepare"}).wait(), code);
  }
  auto runs = fake_client::runs(client);
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) {
    EXPECT_EQ(run["mode"], "prepare");
    EXPECT_EQ(run["args"], nlohmann::json({"-b3258", "-mgxprepare"}));
    EXPECT_EQ(run["cwd"], client.string());
    EXPECT_EQ(run["MGX_PROGRESS_FILE"], progress.string());
    EXPECT_EQ(run["CitizenFX_NoTenUI"], "1");
  }
}

TEST_F(FakeClient, ConfigurationFromTheEnvironmentAndBadNumbers) {
  auto exe = fake_client::install(client, "prepare_exit=4\n");
  write_text(dir.path() / "other.conf", "prepare_exit=3\nstep_ms=1\n");
  setenv("MGX_FAKE_CLIENT_CONFIG", (dir.path() / "other.conf").c_str(), 1);
  auto named = start(exe, {"-mgxprepare"});
  unsetenv("MGX_FAKE_CLIENT_CONFIG");
  EXPECT_EQ(named.wait(), 3);
  EXPECT_EQ(start(exe, {"-mgxprepare"}).wait(), 4);

  EXPECT_EQ(start(exe, {"-b3258"}).wait(), 64);
  write_text(client / "fake-client.conf", "prepare_exit=three\n");
  EXPECT_EQ(start(exe, {"-mgxprepare"}).wait(), 65);
}

TEST_F(FakeClient, PlayRunStaysUntilToldToEnd) {
  // Probes see the whole machine: another build folder's test run may briefly hold a client.
  ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
      << "a client-like process already runs on this machine";
  auto exe = fake_client::install(client, "play_exit=9\n");
  auto child = start(exe, {"-b3258", "+connect", "127.0.0.1:30120", "-windowed"});
  ASSERT_TRUE(eventually([] { return core::client_process_running(); }));
  EXPECT_TRUE(eventually([] { return !core::game_process_running(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto still = child.poll();
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, std::nullopt);

  fake_client::stop_play(client);
  EXPECT_EQ(child.wait(), 9);
  EXPECT_TRUE(eventually([] { return !core::client_process_running(); }));
  auto runs = fake_client::runs(client);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["mode"], "play");
  EXPECT_EQ(runs[0]["args"], nlohmann::json({"-b3258", "+connect", "127.0.0.1:30120", "-windowed"}));

  // A terminate request ends it as well, with the same code.
  fs::remove(client / "fake-client.stop");
  auto again = start(exe, {"-b3258", "+connect", "127.0.0.1:30120"});
  // Its name shows before it can handle the request; the record line comes after.
  ASSERT_TRUE(eventually([&] { return fake_client::runs(client).size() == 2; }));
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.wait(), 9);
}

TEST_F(FakeClient, PlayRunWithAGameProcess) {
  ASSERT_TRUE(eventually([] { return !core::game_process_running(); }))
      << "a game process already runs on this machine";
  auto exe = fake_client::install(client, "game_process=Marrowgate_b3258_GTAProcess.exe\n");
  auto child = start(exe, {"-b3258", "+connect", "127.0.0.1:30120"});
  ASSERT_TRUE(eventually([] { return core::game_process_running(); }));
  fake_client::stop_play(client);
  EXPECT_EQ(child.wait(), 0);
  // The play run takes its game process with it.
  EXPECT_TRUE(eventually([] { return !core::game_process_running(); }));
  EXPECT_TRUE(eventually([] { return !core::client_process_running(); }));

  // Should the play run die, its game process notices and ends as well.
  fs::remove(client / "fake-client.stop");
  auto killed = start(exe, {"-b3258", "+connect", "127.0.0.1:30120"});
  ASSERT_TRUE(eventually([] { return core::game_process_running(); }));
  ASSERT_TRUE(killed.kill());
  EXPECT_TRUE(killed.wait());
  EXPECT_TRUE(eventually([] { return !core::game_process_running(); }));
  auto runs = fake_client::runs(client);
  ASSERT_EQ(runs.size(), 4u) << [&] { std::string s; for (auto& r : runs) s += r.dump() + "\n"; return s; }();
  EXPECT_EQ(runs[1]["mode"], "game");
  EXPECT_EQ(runs[1]["args"], nlohmann::json({"-fakegame", std::to_string(runs[0]["pid"].get<int>())}));
}

}  // namespace
