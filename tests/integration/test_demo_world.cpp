// The demo's world (tools/demo/make_world) as the launcher reads it: served by devservices, each
// document goes through the launcher's own reader, the client installs with the launcher's own
// install, the cache files match their digests and the game server reports its players.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/endpoints.hpp"
#include "app/server_status.hpp"
#include "client/install.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "core/product.hpp"
#include "core/settings.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "fake_client/fake_client.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the generator; answers its exit status.
int make_world(const fs::path& out, const std::string& base, int cache_files) {
  const char* source = std::getenv("MGX_SOURCE_DIR");
  if (!source) return -1;
  const std::string cmd = "/usr/bin/python3 '" + (fs::path(source) / "tools" / "demo" / "make_world").string() +
                          "' --out '" + out.string() + "' --client '" + fake_client::built_path().string() +
                          "' --base '" + base + "' --launcher-version '" + core::launcher_version +
                          "' --cache-files " + std::to_string(cache_files);
  return std::system(cmd.c_str());
}

common::json::Value read_json(const fs::path& file) {
  auto doc = common::json::parse_strict(testsupport::read_text(file));
  EXPECT_TRUE(doc.has_value()) << file << ": " << (doc ? "" : doc.error());
  return doc ? *doc : common::json::Value();
}

std::string digest_of(const fs::path& file, common::Digest::Kind kind) {
  common::Digest d(kind);
  d.update(testsupport::read_text(file));
  return d.hex();
}

class DemoWorld : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(make_world(world, server.base_url(), 40), 0);
    storage.serve_folder(world);
  }

  testsupport::IsolatedEnv env;
  fs::path world = env.root() / "world";
  devservices::Server server;
  devservices::Storage storage{server};
  common::Runtime rt{2, 2};
};

}  // namespace

TEST_F(DemoWorld, EndpointsNameTheServingProcess) {
  auto endpoints = app::parse_endpoints(testsupport::read_text(world / "launcher" / "server.json"));
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error();
  EXPECT_EQ(endpoints->server, server.host_port());
  EXPECT_EQ(endpoints->vps, server.base_url() + "/vps");
  EXPECT_EQ(endpoints->old, std::vector<std::string>{});
}

TEST_F(DemoWorld, TheClientInstallsWithTheLaunchersOwnInstall) {
  auto manifest = client::parse_client_manifest(testsupport::read_text(world / "client" / "manifest.json"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  const std::string prefix = server.base_url() + "/files/";
  ASSERT_TRUE(manifest->url.starts_with(prefix)) << manifest->url;
  const fs::path archive = world / "files" / manifest->url.substr(prefix.size());
  EXPECT_EQ(manifest->size, fs::file_size(archive));
  EXPECT_EQ(manifest->sha256, digest_of(archive, common::Digest::Kind::sha256));

  // The folder the player chose (without one the install would go beside the test program).
  auto app = std::make_shared<testsupport::RecordingApp>();
  core::Settings settings = core::default_settings();
  settings.client_dir = (env.root() / "client").string();
  ASSERT_TRUE(core::write_settings(settings));
  app->state().settings = settings;
  client::InstallOptions o = client::default_install_options();
  o.sources = client::ManifestSources{storage.url(devservices::Storage::client_manifest_path),
                                      server.url("/no-side-service/client/manifest.json")};
  o.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
  o.runtime = &rt;
  auto exe = testsupport::run_task(rt, client::install_client(app, o));
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_EQ(fs::path(*exe), env.root() / "client" / "Marrowgate.exe");
  EXPECT_EQ(testsupport::read_text(*exe), testsupport::read_text(fake_client::built_path()))
      << "the stand-in client, byte for byte";
  struct stat st{};
  ASSERT_EQ(::stat(exe->c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  const fs::path dir = fs::path(*exe).parent_path();
  // Its configuration: a game process with a window the launcher brands.
  const std::string conf = testsupport::read_text(dir / "fake-client.conf");
  EXPECT_NE(conf.find("game_process=Marrowgate_b3258_GTAProcess.exe"), std::string::npos) << conf;
  EXPECT_NE(conf.find("game_window="), std::string::npos) << conf;
  EXPECT_TRUE(fs::is_regular_file(dir / "components.json"));
  std::uint64_t unpacked = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.path().filename().string().starts_with("Marrowgate-client.zip") &&
        e.path().filename() != ".mgxversion")
      unpacked += e.file_size();
  EXPECT_EQ(manifest->unpacked_size, unpacked);
}

TEST_F(DemoWorld, CacheFilesMatchTheResourceManifest) {
  auto doc = read_json(world / "sc" / "manifest.json");
  ASSERT_TRUE(doc.is_object());
  EXPECT_FALSE(doc.contains("base")) << "the files lie under the storage's own /sc/";
  ASSERT_EQ(doc["files"].size(), 40u);
  std::size_t checked = 0;
  for (const auto& entry : doc["files"]) {
    const std::string h = entry["h"].get<std::string>();
    const fs::path file = world / "sc" / ("cache_" + h);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(h.size(), 40u);
    EXPECT_EQ(entry["s"].get<std::uint64_t>(), fs::file_size(file)) << h;
    EXPECT_EQ(digest_of(file, common::Digest::Kind::sha1), h);
    ++checked;
  }
  EXPECT_EQ(checked, 40u);
}

TEST_F(DemoWorld, TheLauncherOnOfferIsTheRunningOne) {
  auto doc = read_json(world / "launcher" / "manifest.json");
  EXPECT_EQ(doc["version"], core::launcher_version) << "no newer launcher, so no self-update";
  const std::string prefix = server.base_url() + "/launcher/";
  const std::string url = doc["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const fs::path installer = world / "launcher" / url.substr(prefix.size());
  ASSERT_TRUE(fs::is_regular_file(installer));
  EXPECT_EQ(doc["size"].get<std::uint64_t>(), fs::file_size(installer));
  EXPECT_EQ(doc["sha256"], digest_of(installer, common::Digest::Kind::sha256));
}

TEST_F(DemoWorld, TheGameServerReportsItsPlayers) {
  testsupport::write_text(env.app_dir() / "server-test.txt", server.host_port());
  auto status = testsupport::run_task(rt, app::server_status(4s), 20s);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->online);
  EXPECT_EQ(status->players, 27u);
  EXPECT_EQ(status->max_players, 48u);
  EXPECT_EQ(status->hostname, "Marrowgate Demo");
}

TEST_F(DemoWorld, TheSameArgumentsGiveTheSameWorld) {
  const fs::path again = env.root() / "again";
  ASSERT_EQ(make_world(again, server.base_url(), 40), 0);
  for (const char* doc : {"client/manifest.json", "sc/manifest.json", "launcher/manifest.json", "launcher/server.json"})
    EXPECT_EQ(testsupport::read_text(world / doc), testsupport::read_text(again / doc)) << doc;
  // Only loopback origins: the world is never served anywhere else.
  EXPECT_NE(make_world(env.root() / "elsewhere", "http://192.0.2.1:28770", 1), 0);
}
