// ctest-lock: game-processes
// The stand-in client installed the way players get it (archive served, downloaded, verified and
// unpacked) and then started. It runs as "Marrowgate.exe", which the process probes of other tests
// would see.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/install.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "core/settings.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "fake_client/fake_client.hpp"
#include "platform/processes.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::read_text;

namespace {

const char* const archive_path = "/files/Marrowgate-client.zip";

class InstalledClientTest : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;
  fs::path dir = env.root() / "client";
  devservices::Server server;
  devservices::Storage storage{server};
  common::Runtime rt{2, 2};
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();

  void SetUp() override {
    core::Settings s = core::default_settings();
    s.client_dir = dir.string();
    ASSERT_TRUE(core::write_settings(s));
    app->state().settings = s;
  }

  // Publishes `version` as an archive holding the built stand-in client as "Marrowgate.exe",
  // with the attributes the archiver recorded for it.
  void publish(const std::string& version, zip_uint8_t opsys, zip_uint32_t attributes) {
    const fs::path built = env.root() / "build.zip";
    const std::string client = read_text(fake_client::built_path());
    int err = 0;
    zip_t* z = zip_open(built.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_int64_t idx = zip_file_add(z, "Marrowgate.exe", zip_source_buffer(z, client.data(), client.size(), 0), 0);
    ASSERT_GE(idx, 0);
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, opsys, attributes), 0);
    ASSERT_EQ(zip_close(z), 0);
    const std::string bytes = read_text(built);
    storage.put(archive_path, bytes);
    common::Sha256 sha;
    sha.update(bytes);
    common::json::Value m = {
        {"version", version}, {"url", storage.url(archive_path)}, {"size", bytes.size()}, {"sha256", sha.hex()}};
    storage.put_json(devservices::Storage::client_manifest_path, m.dump());
  }

  Result<std::string> install() {
    client::InstallOptions o;
    o.sources = client::ManifestSources{storage.url(devservices::Storage::client_manifest_path),
                                       "http://127.0.0.1:1/client/manifest.json"};
    o.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    o.runtime = &rt;
    return testsupport::run_task(rt, client::install_client(app, o));
  }
};

}  // namespace

TEST_F(InstalledClientTest, TheInstalledClientStarts) {
  struct Case {
    const char* what;
    const char* version;
    zip_uint8_t opsys;
    zip_uint32_t attributes;
  };
  const std::vector<Case> cases = {
      {"archive made on Windows, no Unix mode", "1.0.0", ZIP_OPSYS_DOS, 0x20},
      {"archive made on Unix without the execute bit, over the earlier client", "1.1.0", ZIP_OPSYS_UNIX,
       0100644u << 16},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    // A client left as plain data (as unpacks used to leave it) is made runnable when replaced.
    if (fs::exists(dir / "Marrowgate.exe"))
      fs::permissions(dir / "Marrowgate.exe", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    publish(c.version, c.opsys, c.attributes);
    auto exe = install();
    ASSERT_TRUE(exe) << c.what << ": " << exe.error();
    EXPECT_EQ(*exe, (dir / "Marrowgate.exe").string()) << c.what;

    platform::SpawnOptions o;
    o.program = *exe;
    o.working_dir = dir;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << c.what << ": " << child.error();
    auto code = child->wait();
    ASSERT_TRUE(code) << c.what << ": " << code.error();
    EXPECT_EQ(*code, 64) << c.what << ": the stand-in ends at once with 64 when given nothing to do";
    auto runs = fake_client::runs(dir);
    ASSERT_EQ(runs.size(), ++started) << c.what;
    EXPECT_EQ(runs.back()["mode"], "other") << c.what;
  }
}
