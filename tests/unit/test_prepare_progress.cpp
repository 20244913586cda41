// Reading the preparation run's progress file and turning it into progress events.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "game/prepare.hpp"

namespace {

// The largest count, the value to_count saturates to.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// An optional sign, digits with a point on either side, and an exponent are accepted. Hex, inf,
// nan, commas and trailing text are rejected. Overflow gives a signed infinity and underflow zero,
// not a failure.
TEST(PrepareProgress, DecimalNumbersAndCounts) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"0", 0.0},         {"42", 42.0},       {"-3.5", -3.5},      {"+7", 7.0},     {"12.", 12.0},
      {".5", 0.5},        {"1e3", 1000.0},    {"2.5E-1", 0.25},    {"1e+2", 100.0}, {"", std::nullopt},
      {"-", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"1,5", std::nullopt}, {"5 MB", std::nullopt},
      {"--1", std::nullopt}, {"1e999", std::numeric_limits<double>::infinity()},
      {"-1e999", -std::numeric_limits<double>::infinity()}, {"1e-999", 0.0},
      {"0.0000000000000000000001e-400", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(game::parse_decimal(c.text), c.value) << c.text;

  // to_count truncates toward zero, maps negatives and NaN to 0, and clamps at max64.
  // 18446744073709549568 is the largest double below 2^64, so it converts exactly.
  EXPECT_EQ(game::to_count(12.99), 12u);
  EXPECT_EQ(game::to_count(-1), 0u);
  EXPECT_EQ(game::to_count(std::nan("")), 0u);
  EXPECT_EQ(game::to_count(1e30), max64);
  EXPECT_EQ(game::to_count(std::numeric_limits<double>::infinity()), max64);
  EXPECT_EQ(game::to_count(18446744073709549568.0), 18446744073709549568u);
}

// Keys and values are trimmed around the first "=". Keys compare exactly, so Stage is another key,
// and lines without "=" are skipped. A later line overrides an earlier one, and a value that does
// not parse leaves the field at 0.
TEST(PrepareProgress, LinesKeysAndValues) {
  auto p = game::parse_prepare_progress(
      "stage = download \r\ndone=1\nnoise without equals\n total =2000\ndone=500\nbps=100=x\nStage=patch\npct");
  EXPECT_EQ(p.stage, "download");
  EXPECT_EQ(p.done, 500.0);  // the later line wins
  EXPECT_EQ(p.total, 2000.0);
  EXPECT_EQ(p.bps, 0.0);  // "100=x" is no number
  EXPECT_EQ(p.pct, 0.0);

  // "no=" and "=" set keys that are not stage, so stage stays absent. "stage=" sets it to an empty
  // string.
  auto empty = game::parse_prepare_progress("no=\n=\nstage");
  EXPECT_EQ(empty.stage, std::nullopt);
  auto blank_stage = game::parse_prepare_progress("stage=\n");
  EXPECT_EQ(blank_stage.stage, "");
  // A cut-off last line is read for what it holds.
  EXPECT_EQ(game::parse_prepare_progress("stage=verify\npct=4").pct, 4.0);
}

// Stages other than download report pct on a scale of 10000: 33.339 gives 3333, and 1e300
// saturates. An unknown, differently cased or missing stage counts as verify. The done stage
// ignores bps and reports speed 0.
TEST(PrepareProgress, EventsForEachStage) {
  struct Case {
    std::string file;
    std::string phase;
    std::uint64_t done, total;
    double speed;
    std::uint64_t eta;
  };
  // Download uses bytes with eta = (total-done)/bps, for example 1500/100 = 15 and 1000/3 = 333.
  // Only a bps above 1 gives an eta, and done past total gives 0. A total of 0 or below falls back
  // to pct out of 10000: 12.5 gives 1250, and a negative pct counts 0.
  const std::vector<Case> cases = {
      {"stage=download\ndone=500\ntotal=2000\nbps=100", "game_download", 500, 2000, 100, 15},
      {"stage=download\ndone=500\ntotal=0\nbps=100\npct=12.5", "game_download", 1250, 10000, 100, 0},
      {"stage=download\ndone=5000\ntotal=2000\nbps=100", "game_download", 5000, 2000, 100, 0},
      {"stage=download\ndone=0\ntotal=1000\nbps=1", "game_download", 0, 1000, 1, 0},  // bps must exceed 1
      {"stage=download\ndone=0\ntotal=1000\nbps=3", "game_download", 0, 1000, 3, 333},
      {"stage=download\ntotal=-5\npct=-3", "game_download", 0, 10000, 0, 0},
      {"stage=done\npct=100\nbps=9", "game_done", 10000, 10000, 0, 0},
      {"stage=patch\npct=33.339", "game_patch", 3333, 10000, 0, 0},
      {"stage=verify\npct=7", "game_verify", 700, 10000, 0, 0},
      {"stage=Download\npct=1", "game_verify", 100, 10000, 0, 0},  // stages compare exactly
      {"stage=unpack\npct=50", "game_verify", 5000, 10000, 0, 0},
      {"pct=50", "game_verify", 5000, 10000, 0, 0},
      {"no equals at all\nstill none", "game_verify", 0, 10000, 0, 0},
      {"stage=patch\npct=1e300", "game_patch", max64, 10000, 0, 0},
  };
  for (const auto& c : cases) {
    auto e = game::to_client_progress(game::parse_prepare_progress(c.file));
    EXPECT_EQ(e.phase, c.phase) << c.file;
    EXPECT_EQ(e.done, c.done) << c.file;
    EXPECT_EQ(e.total, c.total) << c.file;
    EXPECT_EQ(e.speed, c.speed) << c.file;
    EXPECT_EQ(e.eta, c.eta) << c.file;
  }
  // A speed that is not finite goes out as read (null on the wire).
  auto huge = game::to_client_progress(game::parse_prepare_progress("stage=download\ntotal=10\nbps=1e999"));
  // An infinite speed gives eta 0 instead of a division result.
  EXPECT_TRUE(std::isinf(huge.speed));
  EXPECT_EQ(huge.eta, 0u);
}

}  // namespace
