#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "client/folder_choice.hpp"
#include "client/seed_manifest.hpp"
#include "client/sync.hpp"
#include "client/sync_download.hpp"
#include "client/sync_reporter.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string digest_a = "0123456789abcdef0123456789abcdef01234567";
const std::string digest_b = "89abcdef0123456789abcdef0123456789abcdef";

TEST(SeedManifestReading, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const std::string h = "\"" + digest_a + "\"";
  const std::vector<Case> cases = {
      {"object form", R"({"base":"http://x/","files":[{"h":)" + h + R"(,"s":12}]})", true},
      {"base may be left out", R"({"files":[{"h":)" + h + R"(,"s":12}]})", true},
      {"extra keys are ignored", R"({"files":[{"h":)" + h + R"(,"s":12,"x":1}],"note":"n"})", true},
      {"array form", R"(["",[[)" + h + R"(,12]]])", true},
      {"white space around", " \n{\"files\":[]}\t ", true},
      {"largest size", R"({"files":[{"h":)" + h + R"(,"s":18446744073709551615}]})", true},
      {"files missing", R"({"base":""})", false},
      {"size missing", R"({"files":[{"h":)" + h + R"(}]})", false},
      {"digest missing", R"({"files":[{"s":1}]})", false},
      {"negative size", R"({"files":[{"h":)" + h + R"(,"s":-1}]})", false},
      {"fractional size", R"({"files":[{"h":)" + h + R"(,"s":1.5}]})", false},
      {"size as text", R"({"files":[{"h":)" + h + R"(,"s":"1"}]})", false},
      {"size beyond 64 bits", R"({"files":[{"h":)" + h + R"(,"s":18446744073709551616}]})", false},
      {"repeated key", R"({"files":[],"files":[]})", false},
      {"files not a list", R"({"files":{}})", false},
      {"text after the value", R"({"files":[]} x)", false},
      {"base not text", R"({"base":1,"files":[]})", false},
  };
  for (const auto& c : cases) {
    auto m = client::parse_seed_manifest(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.what << (m ? "" : ": " + m.error());
  }
  auto object = client::parse_seed_manifest(R"({"base":"","files":[{"h":)" + h + R"(,"s":12}]})");
  auto array = client::parse_seed_manifest(R"(["",[[)" + h + R"(,12]]])");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(array->files, (std::vector<client::SeedFile>{{digest_a, 12}}));
}

TEST(SeedManifestSources, StorageFirstWithTrailingSlashesRemovedThenTheSideService) {
  auto sources = client::seed_manifest_sources("https://files.example//");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].manifest_url, "https://files.example/sc/manifest.json");
  EXPECT_EQ(sources[0].default_base, "https://files.example/sc/");
  EXPECT_TRUE(sources[1].manifest_url.ends_with("/sc/manifest.json")) << sources[1].manifest_url;
  EXPECT_TRUE(sources[1].default_base.ends_with("/sc/")) << sources[1].default_base;
}

TEST(CacheDigest, OnlyFortyHexadecimalDigitsEverNameAFile) {
  EXPECT_TRUE(client::is_cache_digest(digest_a));
  EXPECT_TRUE(client::is_cache_digest("ABCDEF0123456789ABCDEF0123456789ABCDEF01"));
  const std::vector<std::string> refused = {
      digest_a.substr(0, 39),
      digest_a + "0",
      "",
      "../../../../../../../../../../etc/passwd",
      "0123456789abcdef0123/56789abcdef01234567",
      std::string("0123456789abcdef0123\0" "56789abcdef01234567", 40),
      "0123456789abcdef0123456789abcdef0123456g",
      "0123456789abcdef0123456789abcdef0123456 ",
  };
  for (const auto& h : refused) EXPECT_FALSE(client::is_cache_digest(h)) << h;
}

TEST(MissingFiles, PresenceIsNameAndLengthInTheManifestsOrderWithRepeatsKept) {
  testsupport::TempDir dir;
  testsupport::write_text(dir.path() / ("cache_" + digest_a), "12345");
  testsupport::write_text(dir.path() / ("cache_" + digest_b), "123");
  const std::string upper_b = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
  std::vector<client::SeedFile> listed = {
      {digest_a, 5},                     // present
      {digest_b, 4},                     // other length: missing
      {upper_b, 3},                      // present under the lower-case name
      {digest_a.substr(0, 39), 1},       // not a digest: dropped
      {"../" + digest_a.substr(3), 1},   // not a digest: dropped
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 7},
      {"ffffffffffffffffffffffffffffffffffffffff", 7},
  };
  auto missing = client::missing_files(listed, dir.path());
  const std::string f40(40, 'f');
  EXPECT_EQ(missing, (std::vector<client::MissingFile>{{digest_b, 4}, {f40, 7}, {f40, 7}}));
  EXPECT_EQ(client::total_bytes(missing), 18u);
  EXPECT_EQ(client::total_bytes({{digest_a, std::numeric_limits<std::uint64_t>::max()}, {digest_b, 2}}),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(CacheJobs, EachDigestIsFetchedByOneJobOnly) {
  auto jobs = client::cache_jobs({{digest_a, 5}, {digest_b, 3}, {digest_a, 5}, {digest_a, 6}});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].h, digest_a);
  EXPECT_EQ(jobs[0].sizes, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(jobs[1].h, digest_b);
  EXPECT_EQ(jobs[1].sizes, (std::vector<std::uint64_t>{3}));
}

TEST(SyncDiskCheck, FreeSpaceMustCoverTheTotalAndOneGibibyte) {
  constexpr std::uint64_t gib = 1ull << 30;
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> free;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {gib, 2 * gib - 1, "disk_full: 3"},
      {gib, 2 * gib, std::nullopt},
      {100, gib + 99, "disk_full: 2"},
      {5 * gib + 7, 0, "disk_full: 7"},
      {100, std::nullopt, std::nullopt},  // unknown: not checked
      // The sum held at the largest value rather than wrapping to a small need.
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1,
       "disk_full: " + std::to_string((std::numeric_limits<std::uint64_t>::max() >> 30) + 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(client::sync_disk_full(c.total, c.free), c.out) << c.total;
}

TEST(CacheFolder, BesideTheClientInDataServerCache) {
  EXPECT_EQ(client::cache_folder("/games/client/Marrowgate.exe"), fs::path("/games/client/data/server-cache"));
}

TEST(DownloadRate, SpeedIsSampledOnceASecondAndSmoothed) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  client::DownloadRate rate(t0);
  EXPECT_EQ(rate.sample(5'000'000, t0 + 500ms), 0.0) << "no sample before a second has passed";
  EXPECT_DOUBLE_EQ(rate.sample(10'000'000, t0 + 1s), 10'000'000.0) << "the first measurement as it is";
  EXPECT_DOUBLE_EQ(rate.sample(15'000'000, t0 + 1500ms), 10'000'000.0);
  EXPECT_DOUBLE_EQ(rate.sample(30'000'000, t0 + 2s), 0.3 * 20'000'000 + 0.7 * 10'000'000);
  // Fewer bytes than the last sample (an attempt taken back) measure as nothing.
  EXPECT_DOUBLE_EQ(rate.sample(1'000, t0 + 3s), 0.7 * 13'000'000);

  // A steady 10 MB/s converges on 10,000,000.
  client::DownloadRate steady(t0);
  double speed = 0;
  for (int s = 1; s <= 30; ++s) speed = steady.sample(static_cast<std::uint64_t>(s) * 10'000'000, t0 + s * 1s);
  EXPECT_NEAR(speed, 10'000'000.0, 1.0);
}

TEST(DownloadRate, EtaIsTheRestOverTheSpeedInWholeSeconds) {
  using R = client::DownloadRate;
  EXPECT_EQ(R::eta(100'000'000, 25'000'000, 10'000'000.0), 7u);
  EXPECT_EQ(R::eta(100, 0, 1.0), 0u) << "no estimate at 1 byte per second or less";
  EXPECT_EQ(R::eta(100, 0, 0.0), 0u);
  EXPECT_EQ(R::eta(100, 100, 50.0), 0u);
  EXPECT_EQ(R::eta(std::numeric_limits<std::uint64_t>::max(), 0, 2.0), 1ull << 63);
}

TEST(NeededBytes, TheFirstValueStoredStays) {
  client::NeededBytes needed;
  EXPECT_EQ(needed.get(), std::nullopt);
  EXPECT_EQ(needed.settle(4'294'970'296), 4'294'970'296u);
  EXPECT_EQ(needed.settle(99), 4'294'970'296u);
  EXPECT_EQ(needed.get(), 4'294'970'296u);
}

TEST(FolderPick, ThePickOrAMarrowgateFolderInsideIt) {
  testsupport::TempDir tmp;
  const fs::path games = tmp.path() / "Games";
  const fs::path fresh = tmp.path() / "New";
  const fs::path named = tmp.path() / "Old-MARROWGATE-files";
  fs::create_directories(fresh);
  fs::create_directories(named);
  testsupport::write_text(games / "other.txt", "x");
  testsupport::write_text(named / "other.txt", "x");
  struct Case {
    const char* what;
    fs::path picked;
    fs::path out;
  };
  const std::vector<Case> cases = {
      {"a folder with things in it", games, games / "Marrowgate"},
      {"an empty folder", fresh, fresh},
      {"a folder named for the product", named, named},
      {"a separator at the end", named.string() + "/", named.string() + "/"},
      {"a folder that cannot be listed counts as empty", tmp.path() / "gone", tmp.path() / "gone"},
      {"the root", "/", "/Marrowgate"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::client_folder_for_pick(c.picked), c.out) << c.what;
}

TEST(FolderPick, TheDialogOpensBesideTheCurrentClientFolder) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "Marrowgate");
  EXPECT_EQ(client::folder_dialog_start(tmp.path() / "Marrowgate" / "client"), tmp.path() / "Marrowgate");
  for (const char* end : {"/", "//"})
    EXPECT_EQ(client::folder_dialog_start((tmp.path() / "Marrowgate" / "client").string() + end), tmp.path() / "Marrowgate")
        << "a separator at the end names the same folder";
  EXPECT_EQ(client::folder_dialog_start(tmp.path() / "absent" / "client"), std::nullopt);
  EXPECT_EQ(client::folder_dialog_start("/"), std::nullopt);
  EXPECT_EQ(client::folder_dialog_start("client"), std::nullopt) << "a bare name has no parent folder";
}

}  // namespace
