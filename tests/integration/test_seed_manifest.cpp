#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoints.hpp"
#include "client/folder_choice.hpp"
#include "client/seed_manifest.hpp"
#include "common/runtime.hpp"
#include "core/settings.hpp"
#include "devservices/server.hpp"
#include "devservices/side_service.hpp"
#include "devservices/storage.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::run_task;

namespace {

const std::string digest = "0123456789abcdef0123456789abcdef01234567";
const std::string storage_doc = R"({"files":[{"h":")" + digest + R"(","s":12}]})";
const std::string side_doc = R"({"base":"","files":[{"h":")" + digest + R"(","s":34}]})";

class SeedManifestTest : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;
  devservices::Server server;
  devservices::Storage storage{server};
  devservices::SideService side{server};
  common::Runtime rt{2, 2};

  void SetUp() override {
    auto lock = app::endpoints_store().lock();
    lock->vps = side.base_url() + "/";
  }

  std::optional<client::FetchedSeedManifest> fetch(std::string storage_base) {
    common::HttpLimits limits;
    limits.total = 5s;
    common::HttpClient http(limits);
    return run_task(rt, client::fetch_seed_manifest(http, client::seed_manifest_sources(storage_base)));
  }
  std::optional<client::FetchedSeedManifest> fetch() { return fetch(storage.base_url() + "/"); }
  std::size_t side_requests() const { return server.request_count(side.path("sc/manifest.json")); }
};

}  // namespace

TEST_F(SeedManifestTest, TheStorageAnswersFirstAndItsDefaultBaseIsUsed) {
  storage.put_json(devservices::Storage::seed_manifest_path, storage_doc);
  side.set_seed_manifest(side_doc);
  auto got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base, storage.base_url() + "/sc/");
  EXPECT_EQ(got->manifest.base, "");
  EXPECT_EQ(got->manifest.files, (std::vector<client::SeedFile>{{digest, 12}}));
  EXPECT_EQ(side_requests(), 0u) << "the side service is not asked";
}

TEST_F(SeedManifestTest, EveryFailureOfTheStorageMovesOnToTheSideService) {
  side.set_seed_manifest(side_doc);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string storage_base;
  };
  const std::string path = devservices::Storage::seed_manifest_path;
  const std::vector<Case> cases = {
      {"not found", [&] { server.remove_content(path); }, storage.base_url()},
      {"unreachable", [] {}, "http://127.0.0.1:1"},
      {"server error", [&] { storage.put_json(path, storage_doc); server.fail_next(path, 503); }, storage.base_url()},
      {"files missing", [&] { storage.put_json(path, R"({"base":"http://elsewhere/"})"); }, storage.base_url()},
      {"first entry without its size", [&] { storage.put_json(path, R"({"files":[{"h":")" + digest + R"("}]})"); },
       storage.base_url()},
      {"not JSON", [&] { storage.put_json(path, "<html>maintenance</html>"); }, storage.base_url()},
      {"cut short", [&] { storage.put_json(path, storage_doc); server.cut_body_after(path, 10); }, storage.base_url()},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto got = fetch(c.storage_base);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->base, side.base_url() + "/sc/") << c.what;
    EXPECT_EQ(got->manifest.files, (std::vector<client::SeedFile>{{digest, 34}})) << c.what;
  }
}

TEST_F(SeedManifestTest, AManifestsOwnBaseIsTakenAsWritten) {
  storage.put_json(devservices::Storage::seed_manifest_path,
                   R"({"base":"https://cdn.example/res","note":1,"files":[]})");
  auto got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base, "https://cdn.example/res");
  EXPECT_EQ(got->manifest.base, "https://cdn.example/res");
  // The array form reads like the object form.
  storage.put_json(devservices::Storage::seed_manifest_path, R"(["",[[")" + digest + R"(",12]]])");
  got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base, storage.base_url() + "/sc/");
  EXPECT_EQ(got->manifest.files, (std::vector<client::SeedFile>{{digest, 12}}));
}

// The manifest lists every file the server holds: a large server's runs past the 8 MiB that
// suffices for every other document, yet a body beyond the manifest's own limit is still refused.
TEST_F(SeedManifestTest, ALargeServersManifestIsReadAndOnlyAnEndlessOneRefused) {
  const std::size_t count = 200000;
  std::string doc = R"({"files":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) doc += ',';
    char h[41];
    std::snprintf(h, sizeof h, "%040zx", i);
    doc += R"({"h":")" + std::string(h) + R"(","s":)" + std::to_string(i) + "}";
  }
  doc += "]}";
  ASSERT_GT(doc.size(), common::max_whole_body_bytes);
  storage.put_json(devservices::Storage::seed_manifest_path, doc);
  side.set_seed_manifest(side_doc);
  auto got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base, storage.base_url() + "/sc/");
  ASSERT_EQ(got->manifest.files.size(), count);
  EXPECT_EQ(got->manifest.files.back(), (client::SeedFile{"0000000000000000000000000000000000030d3f", count - 1}));

  storage.put_json(devservices::Storage::seed_manifest_path,
                   storage_doc + std::string(client::max_seed_manifest_bytes, ' '));
  got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base, side.base_url() + "/sc/") << "beyond its limit the storage's manifest counts as none";
}

TEST_F(SeedManifestTest, NeitherSourceGivesNothing) {
  server.fail_next(devservices::Storage::seed_manifest_path, 500);
  server.fail_next(side.path("sc/manifest.json"), 500);
  EXPECT_FALSE(fetch());
  EXPECT_EQ(side_requests(), 1u);
}

// client_location: where the client is and what it needs, never an error.
class ClientLocationTest : public SeedManifestTest {
 protected:
  fs::path dir = env.root() / "games" / "client";
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();
  client::NeededBytes needed;

  void store_client_dir(const std::string& text) {
    core::Settings s = core::default_settings();
    s.client_dir = text;
    ASSERT_TRUE(core::write_settings(s));
    std::lock_guard lock(app->state().settings_lock);
    app->state().settings = s;
  }
  client::ClientLocation locate() {
    return run_task(rt, client::client_location(app, client::LocationOptions{storage.base_url(), &needed}));
  }
};

TEST_F(ClientLocationTest, NeededIsFixedByTheFirstManifestRead) {
  store_client_dir(dir.string());
  server.fail_next(devservices::Storage::seed_manifest_path, 500);
  server.fail_next(side.path("sc/manifest.json"), 500);
  auto l = locate();
  EXPECT_EQ(l.needed, 32'212'254'720u);
  EXPECT_EQ(l.dir, dir.string());
  EXPECT_TRUE(l.chosen);
  EXPECT_FALSE(l.installed);
  EXPECT_GT(l.free, 0u) << "the volume of a folder that does not exist yet is measured at its ancestor";

  storage.put_json(devservices::Storage::seed_manifest_path,
                   R"({"files":[{"h":"not a digest","s":1000},{"h":"x","s":2000}]})");
  EXPECT_EQ(locate().needed, 4'294'970'296u);
  storage.put_json(devservices::Storage::seed_manifest_path, R"({"files":[]})");
  server.reset_counts();
  EXPECT_EQ(locate().needed, 4'294'970'296u);
  EXPECT_EQ(server.request_count(devservices::Storage::seed_manifest_path), 0u) << "no request once it is known";
  const auto last = locate();
  EXPECT_EQ(client::to_json(last).dump(), R"({"dir":")" + dir.string() + R"(","installed":false,"chosen":true,"free":)" +
                                              std::to_string(last.free) + R"(,"needed":4294970296})");
}

TEST_F(ClientLocationTest, ChosenAndInstalledAsThePageMeansThem) {
  needed.settle(1);
  store_client_dir("   ");
  ::unsetenv("MGX_CLIENT_DIR");
  EXPECT_FALSE(locate().chosen);
  ::setenv("MGX_CLIENT_DIR", "", 1);
  EXPECT_TRUE(locate().chosen) << "set to the empty text still counts";
  ::setenv("MGX_CLIENT_DIR", dir.string().c_str(), 1);
  fs::create_directories(dir / "Marrowgate.exe");
  auto l = locate();
  EXPECT_EQ(l.dir, dir.string());
  EXPECT_FALSE(l.installed) << "a folder named like the client is no client";
  fs::remove(dir / "Marrowgate.exe");
  testsupport::write_text(dir / "Marrowgate.exe", "MZ");
  EXPECT_TRUE(locate().installed);
  ::unsetenv("MGX_CLIENT_DIR");
}
