#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/disk.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace {
// Other tests write to the same volume while this one runs.
constexpr std::uint64_t slack = 1ull << 30;

void expect_near(std::optional<std::uint64_t> got, std::uint64_t expected) {
  ASSERT_TRUE(got.has_value());
  std::uint64_t diff = *got > expected ? *got - expected : expected - *got;
  EXPECT_LT(diff, slack) << *got << " vs " << expected;
}
}  // namespace

TEST(FreeDiskSpace, MeasuresTheNearestExistingFolder) {
  testsupport::TempDir tmp;
  auto available = fs::space(tmp.path()).available;
  // Bytes available to the user, not all free blocks (the root's reserve differs on this volume).
  expect_near(platform::free_disk_space(tmp.path()), available);
  expect_near(platform::free_disk_space(tmp.path() / "not" / "yet" / "there"), available);
  testsupport::write_text(tmp.path() / "file", "x");
  expect_near(platform::free_disk_space(tmp.path() / "file"), available);

  // Walking up stops at the first existing ancestor, not at the root: /proc has no free space.
  EXPECT_EQ(platform::free_disk_space("/proc/no/such/folder"), std::optional<std::uint64_t>(0));
  ASSERT_GT(fs::space("/").available, 0u);
}

TEST(FreeDiskSpace, NothingWhenNoAncestorExists) {
  EXPECT_EQ(platform::free_disk_space(""), std::nullopt);
  EXPECT_EQ(platform::free_disk_space("no-such-folder-here/below"), std::nullopt);
}
