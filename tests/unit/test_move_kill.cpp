// ctest-lock: game-processes
// A move killed at any moment never loses the client: "settings.json" names a folder that holds
// the whole client, or still names the old folder, which then holds it whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "client/move.hpp"
#include "common/runtime.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "support/async.hpp"
#include "support/client_tree.hpp"
#include "support/helper_process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::IsolatedEnv;
using testsupport::read_text;
using testsupport::ShmDir;
using testsupport::snapshot;
using testsupport::write_text;

namespace {

// The helper moves the client folder of "settings.json" to MGX_T_DEST. At the stage MGX_T_STAGE
// (after the file numbered MGX_T_COUNT for "copied") it writes MGX_T_MARK and, with MGX_T_PAUSE,
// waits there to be killed.
testsupport::Helper mover("mover", [] {
  const std::string stage = std::getenv("MGX_T_STAGE");
  const std::uint64_t count = std::strtoull(std::getenv("MGX_T_COUNT"), nullptr, 10);
  const std::string mark = std::getenv("MGX_T_MARK");
  const bool pause = std::getenv("MGX_T_PAUSE") != nullptr;
  client::MoveOptions options = client::default_move_options();
  options.checkpoint = [=](std::string_view at, std::uint64_t n) {
    if (at != stage || n != count) return;
    write_text(mark, "here");
    while (pause) ::pause();
  };
  auto app = std::make_shared<testsupport::RecordingApp>();
  common::Runtime rt{1, 1};
  std::promise<Result<std::string>> done;
  auto moved = done.get_future();
  rt.spawn([](core::AppHandle a, std::string dest, client::MoveOptions o,
              std::promise<Result<std::string>> p) -> asio::awaitable<void> {
    auto moving = client::move_client_dir(std::move(a), std::move(dest), std::move(o));
    p.set_value(co_await std::move(moving));
  }(app, std::getenv("MGX_T_DEST"), options, std::move(done)));
  return moved.get() ? 0 : 1;
});

struct KillPoint {
  const char* stage;
  std::uint64_t count;
  bool pause;
};

class MoveKill : public ::testing::TestWithParam<KillPoint> {};

TEST_P(MoveKill, TheClientIsWholeWhereTheSettingsPoint) {
  const KillPoint point = GetParam();
  IsolatedEnv env;
  ShmDir shm;
  const fs::path old_dir = env.root() / "disk" / "client";
  fs::create_directories(old_dir / "data");
  write_text(old_dir / "Marrowgate.exe", "MZ the client");
  // Enough files that the removal of the old folder takes a while.
  for (int i = 0; i < 1500; ++i)
    write_text(old_dir / "data" / ("f" + std::to_string(i)), std::string(200 + i, static_cast<char>('a' + i % 26)));
  write_text(old_dir / "big.bin", std::string(4 << 20, 'b'));
  core::Settings s = core::default_settings();
  s.client_dir = old_dir.string();
  ASSERT_TRUE(core::write_settings(s));
  const auto whole = snapshot(old_dir);
  const fs::path dest = shm.path() / "moved";
  const fs::path mark = env.root() / "mark";

  std::vector<std::pair<std::string, std::string>> vars = {{"MGX_T_STAGE", point.stage},
                                                           {"MGX_T_COUNT", std::to_string(point.count)},
                                                           {"MGX_T_MARK", mark.string()},
                                                           {"MGX_T_DEST", dest.string()}};
  if (point.pause) vars.emplace_back("MGX_T_PAUSE", "1");
  auto child = testsupport::start_helper("mover", vars);
  bool ended = false;
  testsupport::eventually(
      [&] {
        auto polled = child.poll();
        ended = !polled || polled->has_value();
        return ended || fs::exists(mark);
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(fs::exists(mark)) << (ended ? "the move ended before the stop (a client process running?)" : "no stop in 60 s");
  ASSERT_TRUE(child.kill());
  auto code = child.wait();
  ASSERT_TRUE(code);

  const core::Settings after = core::parse_settings(read_text(env.app_dir() / "settings.json")).value();
  if (after.client_dir == dest.string()) {
    EXPECT_EQ(snapshot(dest), whole);
  } else {
    EXPECT_EQ(after.client_dir, old_dir.string());
    EXPECT_EQ(snapshot(old_dir), whole);
  }
  // Where the kill came is known for the stops that wait for it.
  if (point.pause && std::string(point.stage) == "copied") {
    EXPECT_EQ(after.client_dir, old_dir.string());
  }
  if (point.pause && std::string(point.stage) == "settings_written") {
    EXPECT_EQ(after.client_dir, dest.string());
    EXPECT_EQ(snapshot(old_dir), whole);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, MoveKill,
                         ::testing::Values(KillPoint{"copied", 1, true}, KillPoint{"copied", 700, true},
                                           KillPoint{"copied", 1200, false}, KillPoint{"settings_written", 0, true},
                                           KillPoint{"removing_old", 0, false}),
                         [](const auto& info) {
                           return std::string(info.param.stage) + "_" + std::to_string(info.param.count) +
                                  (info.param.pause ? "_held" : "_running");
                         });

}  // namespace
