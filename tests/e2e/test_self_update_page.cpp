// ctest-lock: loopback-28765 game-processes
// The launcher replacing itself for real: the program built with its file storage at
// http://127.0.0.1:28765 finds a newer launcher there when its page asks at start, downloads the
// stand-in installer (tools/fake_installer), checks it, starts it and ends by itself.
#include <chrono>
#include <cstdlib>

#include "common/digest.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "e2e/page_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

devservices::Server::Options loopback() {
  devservices::Server::Options o;
  o.port = e2e::e2e_loopback_port;
  return o;
}

std::string sha256(const std::string& bytes) {
  common::Sha256 d;
  d.update(bytes);
  return d.hex();
}

}  // namespace

TEST(SelfUpdatePage, ANewerLauncherIsInstalledAndTheLauncherEnds) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
  devservices::Server server(loopback());
  devservices::Storage storage(server);
  const std::string installer =
      testsupport::read_text(e2e::build_dir() / "tools" / "fake_installer" / "fake_installer");
  storage.put("/files/Marrowgate-Setup.exe", installer);
  Json manifest = {{"version", "v0.9.0"}, {"url", storage.url("/files/Marrowgate-Setup.exe")},
                   {"size", installer.size()}, {"sha256", sha256(installer)}};
  storage.put_json(devservices::Storage::launcher_manifest_path, manifest.dump());
  const fs::path record = env.root() / "installer-record.txt";
  ::setenv("MGX_FAKE_INSTALLER_RECORD", record.c_str(), 1);

  e2e::Shell shell(env, {}, e2e::e2e_loopback_program());
  ASSERT_TRUE(shell.ok()) << shell.error();
  // Nothing needs doing on the page: its start-up asks for the update by itself.
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(record); }, 60s)) << shell.stderr_text();
  auto rc = shell.end();
  ::unsetenv("MGX_FAKE_INSTALLER_RECORD");
  ASSERT_TRUE(rc.has_value()) << "the launcher did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();

  const fs::path target = env.tmp() / "Marrowgate-update" / "Marrowgate-Setup-v0.9.0.exe";
  const std::string recorded = testsupport::read_text(record);
  EXPECT_NE(recorded.find("arg=" + target.string() + "\narg=/S\narg=/UPDATE\narg=/R\n"), std::string::npos) << recorded;
  EXPECT_EQ(testsupport::read_text(target), installer);
  const std::string log = testsupport::read_text(env.app_dir() / "launcher.log");
  EXPECT_NE(log.find("self-update: 0.2.1 -> v0.9.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("self-update: installer started, exiting\n"), std::string::npos) << log;
  EXPECT_EQ(server.request_count("/files/Marrowgate-Setup.exe"), 1u);
}
