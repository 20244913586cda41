#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "game/guard.hpp"

namespace {

TEST(GuardNames, WhichProcessesCountAsTheGame) {
  struct Case {
    std::string name;  // already lower-cased, as window_process_name gives it
    bool game;         // without a guard-test name
    bool test_game;    // with the guard-test name "notepad.exe"
  };
  const std::vector<Case> cases = {
      {"marrowgate.exe", true, false},
      {"marrowgate_b3258.exe", false, false},  // the client's own helper names are no game here
      {"marrowgate", false, false},
      {"marrowgate_b3258_gtaprocess.exe", true, false},
      {"fivem_b3258_gameprocess.exe", true, false},
      {"xgameprocessx", true, false},
      {"gta5.exe", false, false},
      {"notepad.exe", false, true},
      {"notepad.exe.bak", false, false},
      {"xnotepad.exe", false, false},
      {"", false, false},
  };
  const std::string test_name = "notepad.exe";
  for (const auto& c : cases) {
    EXPECT_EQ(game::is_game_process(c.name, nullptr), c.game) << c.name;
    EXPECT_EQ(game::is_game_process(c.name, &test_name), c.test_game) << c.name;
  }
  // No guard-test name is set in this process: the plain rule holds.
  EXPECT_EQ(game::guard_test_process_name(), nullptr);
  EXPECT_TRUE(game::is_game_process("marrowgate.exe"));
  EXPECT_FALSE(game::is_game_process("notepad.exe"));
}

}  // namespace
