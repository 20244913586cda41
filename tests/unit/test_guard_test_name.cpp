#include <gtest/gtest.h>

#include "game/guard.hpp"

namespace {

// The name is process-wide and set once, so this program holds this one test only.
TEST(GuardTestName, SetOnceThenTheOnlyGame) {
  EXPECT_EQ(game::guard_test_process_name(), nullptr);
  EXPECT_TRUE(game::set_guard_test_process_name("notepad.exe"));
  EXPECT_FALSE(game::set_guard_test_process_name("other.exe"));
  ASSERT_NE(game::guard_test_process_name(), nullptr);
  EXPECT_EQ(*game::guard_test_process_name(), "notepad.exe");
  EXPECT_TRUE(game::is_game_process("notepad.exe"));
  EXPECT_FALSE(game::is_game_process("other.exe"));
  EXPECT_FALSE(game::is_game_process("marrowgate.exe"));
  EXPECT_FALSE(game::is_game_process("marrowgate_b3258_gtaprocess.exe"));
}

}  // namespace
