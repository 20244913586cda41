#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "game/log_lines.hpp"

namespace {

using game::LineAction;
using Kind = game::LineAction::Kind;

struct LineCase {
  std::string line;
  Kind kind;
  std::string key;
  int pct;
};

TEST(LogLines, EachLineGivesItsStageOrNothing) {
  const std::string p = "[    1234] OnConnectionProgress: ";
  const std::vector<LineCase> cases = {
      {p + "Downloading content (12 of 40)", Kind::stage, "download", 30},
      {p + "Requesting authentication ticket...", Kind::stage, "auth", -1},
      {p + "Requesting server variables...", Kind::stage, "connect", -1},
      {p + "Handshaking with server...", Kind::stage, "connect", -1},
      {p + "Still Deferring: queue position 3 of 9", Kind::stage, "connect", 33},
      {p + "Downloading but Deferring", Kind::stage, "connect", -1},  // the table's order decides
      {p + "Verifying lc_loadscreen (69 of 100 - 4.06/19.62 MiB)", Kind::stage, "verify", 69},
      {p + "Mounted lc_hud (97 of 100)", Kind::stage, "mount", 97},
      {p + "Mounting spawnmanager (1 of 3)", Kind::stage, "mount", 33},
      {p + "Mounted x (2 of 3)", Kind::stage, "mount", 67},
      {p + "Mounted x (1 of 8)", Kind::stage, "mount", 13},  // 12.5: halves away from zero
      {p + "Downloading content manifest (20.39 kB)", Kind::stage, "download", -1},
      {p + "Unpacking everything (1 of 2)", Kind::skip, "", -1},
      {p + "mounted lower case (1 of 2)", Kind::skip, "", -1},
      {"OnConnectionProgress:Mounted no space", Kind::skip, "", -1},
      {"onconnectionprogress: Mounted x", Kind::skip, "", -1},
      {"OnConnectionError: the server closed the connection", Kind::failed, "", -1},
      {p + "Mounted x OnConnectionError: late", Kind::failed, "", -1},
      {"LoadScreenFuncs::OnEnd: Instrumented function", Kind::world, "world", 100},
      {"[script] Creating script environments for sessionmanager", Kind::world, "world", 100},
      {"LoadScreenFuncs::OnEnd OnConnectionError: both", Kind::failed, "", -1},
      {"", Kind::skip, "", -1},
      {std::string("\0\xff\xfe", 3) + " OnConnectionProgress: Mounted a (1 of 1)", Kind::stage, "mount", 100},
      {p + "Mounted \xc3\x28 (5 of 10)", Kind::stage, "mount", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const LineAction a = game::classify_log_line(c.line);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == Kind::stage || c.kind == Kind::world) {
      EXPECT_EQ(a.key, c.key);
      EXPECT_EQ(a.pct, c.pct);
    }
  }
}

TEST(LogLines, PercentFromTheDigitsAroundTheFirstOf) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Downloading (12 of 40)", 30},
      {"x 7 of 3", 100},          // capped
      {"x 5 of 0", -1},           // no divisor
      {"x 5 of 000", -1},
      {"x (of 40)", -1},          // no digits before
      {"x a of 40", -1},
      {"x 12 of y", -1},          // no digits after
      {"x 12  of 40", -1},        // the run must touch " of "
      {"x 1 of 3 and 3 of 3", 33},  // the first " of " counts
      {"x 0 of 9", 0},
      {"x 007 of 010", 70},
      {"no count at all", -1},
      {"x 99999999999999999999999999999 of 1", 100},
      {"x 1 of 99999999999999999999999999999", 0},
      // Exact halves round up, however long the counts.
      {"x 21 of 40", 53},
      {"x 1 of 8", 13},
      {"x 1 of 200", 1},
      {"x 1 of 201", 0},
      {"x 199 of 200", 100},
      {"x 9223372036854775807 of 18446744073709551614", 50},
      {"x 18446744073709551615 of 18446744073709551615", 100},
      {"x 1" + std::string(40, '0') + " of 2" + std::string(42, '0'), 1},
      {"x " + std::string(5000, '9') + " of " + std::string(5000, '9'), 100},
      {"x " + std::string(4999, '9') + " of " + std::string(5000, '9'), 10},
  };
  for (const auto& [text, pct] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(game::progress_percent(text), pct);
  }
}

// Every count below 2000: the percent P is the nearest whole number to 100 N / M, halves up, which
// is (2P - 1) M <= 200 N < (2P + 1) M.
TEST(LogLines, EveryPercentOfSmallCountsIsTheNearest) {
  int wrong = 0;
  for (long m = 1; m < 2000; ++m) {
    for (long n = 0; n <= m; ++n) {
      const long p = game::progress_percent("x " + std::to_string(n) + " of " + std::to_string(m));
      if (!((2 * p - 1) * m <= 200 * n && 200 * n < (2 * p + 1) * m) && wrong++ < 5)
        ADD_FAILURE() << n << " of " << m << " gave " << p;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(LogLines, SplitAtLineFeedsKeepingALastUnfinishedLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(common::split_lines("a\nb\r\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(common::split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(common::split_lines("\n\n"), (V{"", ""}));
  EXPECT_EQ(common::split_lines(""), V{});
  EXPECT_EQ(common::split_lines("a\rb\n"), (V{"a\rb"}));
  const std::string nul("x\0y\nz", 5);
  EXPECT_EQ(common::split_lines(nul), (V{std::string_view("x\0y", 3), "z"}));
}

}  // namespace
