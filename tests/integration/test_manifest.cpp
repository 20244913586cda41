#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/check.hpp"
#include "client/manifest.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "core/settings.hpp"
#include "devservices/server.hpp"
#include "devservices/side_service.hpp"
#include "devservices/storage.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::write_text;

using testsupport::run_task;

namespace {

const char* const good_manifest =
    R"({"version":"1.2.3","url":"http://127.0.0.1:1/c.zip","size":1000,"sha256":"AB12","unpacked_size":5000})";
const char* const side_manifest = R"({"version":"2.0.0","url":"http://127.0.0.1:1/d.zip","size":7,"sha256":"cd"})";


}  // namespace

TEST(ClientManifestRecord, ReadingRules) {
  struct Case {
    const char* json;
    std::optional<client::ClientManifest> expected;  // none: invalid
  };
  const std::vector<Case> cases = {
      {good_manifest, client::ClientManifest{"1.2.3", "http://127.0.0.1:1/c.zip", 1000, "AB12", 5000}},
      {R"( {"sha256":"x","size":1,"url":"u","version":"v","other":[1,{"a":null}]} )",
       client::ClientManifest{"v", "u", 1, "x", 0}},
      {R"(["v","u",1,"x"])", client::ClientManifest{"v", "u", 1, "x", 0}},
      {R"(["v","u",1,"x",9])", client::ClientManifest{"v", "u", 1, "x", 9}},
      {R"({"version":"v","url":"u","size":1})", std::nullopt},                       // no sha256
      {R"({"version":"v","url":"u","size":"1","sha256":"x"})", std::nullopt},       // size as text
      {R"({"version":"v","url":"u","size":-1,"sha256":"x"})", std::nullopt},        // negative size
      {R"({"version":"v","url":"u","size":1,"sha256":"x","size":2})", std::nullopt},  // repeated key
      {R"({"version":"v","url":"u","size":1,"sha256":"x","unpacked_size":null})", std::nullopt},
      {R"(["v","u",1])", std::nullopt},
      {R"(["v","u",1,"x",9,10])", std::nullopt},
      {R"({"version":"v","url":"u","size":1,"sha256":"x"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"version\":\"v\",\"url\":\"u\",\"size\":1,\"sha256\":\"x\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = client::parse_client_manifest(c.json);
    if (c.expected) {
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(got) << c.json;
    }
  }
}

class ManifestSourcesTest : public ::testing::Test {
 protected:
  devservices::Server server;
  devservices::Storage storage{server};
  devservices::SideService side{server};
  common::Runtime rt{2, 2};

  client::ManifestSources sources() const {
    return {storage.url(devservices::Storage::client_manifest_path), side.base_url() + "/client/manifest.json"};
  }
  Result<client::ClientManifest> fetch() { return run_task(rt, client::fetch_client_manifest(sources())); }
};

TEST_F(ManifestSourcesTest, StorageFirstThenSideService) {
  storage.put_json(devservices::Storage::client_manifest_path, good_manifest);
  side.set_client_manifest(side_manifest);
  auto first = fetch();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->version, "1.2.3");
  EXPECT_EQ(server.request_count(side.path("client/manifest.json")), 0u) << "the side service is not asked";

  server.fail_next(devservices::Storage::client_manifest_path, 404);
  auto second = fetch();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->version, "2.0.0");

  // A storage manifest without sha256 is invalid: the next source is tried.
  storage.put_json(devservices::Storage::client_manifest_path, R"({"version":"v","url":"u","size":1})");
  auto third = fetch();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->version, "2.0.0");
}

TEST_F(ManifestSourcesTest, EveryFailureReportsTheLastSource) {
  // Storage answers 200 with no JSON; the side service cannot be reached at all.
  storage.put_json(devservices::Storage::client_manifest_path, "<html>maintenance</html>");
  client::ManifestSources unreachable{sources().storage, "http://127.0.0.1:1/client/manifest.json"};
  auto r = run_task(rt, client::fetch_client_manifest(unreachable));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download_failed: manifest: ")) << r.error();
  EXPECT_EQ(r.error().find("decoding"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("connect"), std::string::npos) << r.error();

  // Storage fails with a status, the side service with a body that is no manifest.
  server.fail_next(devservices::Storage::client_manifest_path, 503);
  side.set_client_manifest(R"({"version":"v"})");
  auto decode = fetch();
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error(), "download_failed: manifest: error decoding response body: missing field `url`");

  // A valid manifest padded beyond what a whole-body read keeps.
  server.fail_next(devservices::Storage::client_manifest_path, 503);
  side.set_client_manifest(good_manifest + std::string(common::max_whole_body_bytes, ' '));
  auto too_long = fetch();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "download_failed: manifest: response body exceeds 8 MiB limit for url (" +
                                  side.base_url() + "/client/manifest.json)");

  server.fail_next(side.path("client/manifest.json"), 404);
  storage.put_json(devservices::Storage::client_manifest_path, "[]");
  auto status = fetch();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "download_failed: manifest: HTTP status client error (404 Not Found) for url (" +
                                side.base_url() + "/client/manifest.json)");
}

TEST(PathWithin, WholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  for (const Case& c : std::vector<Case>{{"/a/b/Marrowgate.exe", "/a/b", true},
                                          {"/a/b/Marrowgate.exe", "/a/b/", true},
                                          {"/a//b/./Marrowgate.exe", "/a/b", true},
                                          {"/a/bc/Marrowgate.exe", "/a/b", false},
                                          {"/A/b/Marrowgate.exe", "/a/b", false},
                                          {"/a/Marrowgate.exe", "/a/b", false},
                                          {"a/b/Marrowgate.exe", "/a/b", false}}) {
    EXPECT_EQ(client::path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

class CheckClientTest : public ManifestSourcesTest {
 protected:
  testsupport::IsolatedEnv env;
  fs::path dir = env.root() / "client";
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();

  void SetUp() override {
    fs::create_directories(dir);
    // The client folder as the player chose it, where resolve_client_dir reads it.
    core::Settings s = core::default_settings();
    s.client_dir = dir.string();
    ASSERT_TRUE(core::write_settings(s));
    app->state().settings = s;
    storage.put_json(devservices::Storage::client_manifest_path, good_manifest);
  }
  Result<client::ClientCheck> check() { return run_task(rt, client::check_client(app, sources())); }
  Result<client::ClientCheck> check_unreachable() {
    return run_task(rt, client::check_client(app, {"http://127.0.0.1:1/m.json", "http://127.0.0.1:1/n.json"}));
  }
};

TEST_F(CheckClientTest, ComparesTheMarkerWithTheManifest) {
  struct Case {
    const char* what;
    bool exe;
    std::optional<std::string> marker;
    bool needed;
  };
  for (const Case& c : std::vector<Case>{{"nothing installed", false, std::nullopt, true},
                                          {"same version with a line end", true, "1.2.3\r\n", false},
                                          {"no marker", true, std::nullopt, true},
                                          {"older version", true, "1.2.2", true},
                                          {"marker not UTF-8", true, "1.2.3\xff", true},
                                          {"marker without the client", false, "1.2.3", true}}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.exe) write_text(dir / "Marrowgate.exe", "MZ");
    if (c.marker) write_text(dir / ".mgxversion", *c.marker);
    auto r = check();
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, (client::ClientCheck{c.needed, 1000, "1.2.3", true})) << c.what;
  }
  EXPECT_EQ(client::to_json(client::ClientCheck{true, 1000, "1.2.3", true}).dump(),
            R"({"needed":true,"size":1000,"version":"1.2.3","managed":true})");
}

TEST_F(CheckClientTest, ClientOutsideTheFolderIsNotManaged) {
  fs::path other = env.root() / "elsewhere" / "Marrowgate.exe";
  write_text(other, "MZ");
  app->state().settings.client_path = other.string();
  auto r = check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (client::ClientCheck{false, 1000, "1.2.3", false}));
}

TEST_F(CheckClientTest, UnreachableManifest) {
  auto none = check_unreachable();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("download_failed: manifest: ")) << none.error();

  // An installed client keeps working while the manifest cannot be read.
  write_text(dir / "Marrowgate.exe", "MZ");
  auto installed = check_unreachable();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (client::ClientCheck{false, 0, "", true}));
}
