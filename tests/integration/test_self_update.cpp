// ctest-lock: game-processes
// The self-update refuses to start while a game process lives anywhere on the machine, so these
// tests run while no other test starts such processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/self_update.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "platform/processes.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::IsolatedEnv;
using testsupport::read_text;
using testsupport::read_text_or_empty;
using testsupport::write_text;

namespace {

std::string sha256(const std::string& bytes) {
  common::Sha256 d;
  d.update(bytes);
  return d.hex();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct SelfUpdate : ::testing::Test {
  IsolatedEnv env;
  common::Runtime rt{2, 1};
  devservices::Server srv;
  devservices::Storage storage{srv};
  std::shared_ptr<testsupport::RecordingApp> recording = std::make_shared<testsupport::RecordingApp>();
  core::AppHandle app = recording;
  const fs::path record = env.root() / "installer-record.txt";
  const std::string installer_path = "/files/Marrowgate-Setup.exe";

  void SetUp() override { ::setenv("MGX_FAKE_INSTALLER_RECORD", record.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("MGX_FAKE_INSTALLER_RECORD");
    ::unsetenv("MGX_WINE");
  }

  static std::string installer_bytes() {
    return read_text(fs::path(std::getenv("MGX_BUILD_DIR")) / "tools" / "fake_installer" / "fake_installer");
  }

  void offer(const std::string& version, const std::string& bytes, const std::string& digest) {
    storage.put(installer_path, bytes);
    common::json::Value m = {{"version", version}, {"url", srv.url(installer_path)}, {"size", bytes.size()}, {"sha256", digest}};
    storage.put_json(devservices::Storage::launcher_manifest_path, m.dump());
  }

  client::SelfUpdateOptions options() {
    client::SelfUpdateOptions o;
    o.manifest_url = storage.url(devservices::Storage::launcher_manifest_path);
    return o;
  }

  client::LauncherUpdate check() {
    return testsupport::run_task(rt, client::check_launcher_update(storage.url(devservices::Storage::launcher_manifest_path)));
  }
  Result<void> install() { return testsupport::run_task(rt, client::install_launcher_update(app, options())); }

  fs::path target(const std::string& version) { return env.tmp() / "Marrowgate-update" / ("Marrowgate-Setup-" + version + ".exe"); }
  std::string log() { return read_text_or_empty(env.app_dir() / "launcher.log"); }

  std::vector<common::json::Value> progress() {
    std::vector<common::json::Value> out;
    for (const auto& [event, payload] : recording->events())
      if (event == "client-progress") out.push_back(common::json::parse_strict(payload).value());
    return out;
  }

  // The lines of the installer's record that begin with `key` + "=", without it.
  std::vector<std::string> recorded(const std::string& key) {
    std::vector<std::string> out;
    std::string text = read_text(record);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
};

TEST_F(SelfUpdate, CheckComparesWithTheBuiltInVersion) {
  struct Case {
    std::string version;
    bool available;
  };
  for (const auto& c : std::vector<Case>{{"0.2.1", false}, {"v0.2.2", true}, {" 0.3 ", true}, {"0.2.1.0", true},
                                         {"0.2.1-rc", false}, {"0.2.0.9", false}}) {
    offer(c.version, "bytes", sha256("bytes"));
    EXPECT_EQ(check(), (client::LauncherUpdate{c.available, "0.2.1", c.version, 5})) << c.version;
  }
  // The array form is a manifest too.
  storage.put_json(devservices::Storage::launcher_manifest_path, R"(["0.4.0","http://x/y.exe",77,"ab"])");
  EXPECT_EQ(check(), (client::LauncherUpdate{true, "0.2.1", "0.4.0", 77}));
}

TEST_F(SelfUpdate, AManifestThatCannotBeReadIsNoUpdate) {
  const client::LauncherUpdate none{false, "0.2.1", "", 0};
  const std::string path = devservices::Storage::launcher_manifest_path;
  for (const std::string& body : std::vector<std::string>{R"({"version":"0.3.0","url":"u","sha256":"ab"})", R"({"version":"0.3.0","url":"u","size":"5","sha256":"ab"})",
                                 "<!doctype html><p>maintenance</p>", "\xEF\xBB\xBF{\"version\":\"0.3.0\",\"url\":\"u\",\"size\":5,\"sha256\":\"ab\"}",
                                 R"({"version":"0.3.0","url":"u","size":1e300,"sha256":"ab"})"}) {
    storage.put_json(path, body);
    EXPECT_EQ(check(), none) << body;
    EXPECT_EQ(install(), Result<void>(fail("download_failed: launcher manifest"))) << body;
  }
  srv.remove_content(path);  // 404
  EXPECT_EQ(check(), none);
  EXPECT_EQ(install(), Result<void>(fail("download_failed: launcher manifest")));
  srv.fail_next(path, 503);
  offer("0.3.0", "x", sha256("x"));
  EXPECT_EQ(check(), none);
  EXPECT_TRUE(recording->events().empty());
  EXPECT_EQ(recording->exit_code(), -1);
}

TEST_F(SelfUpdate, TheInstallerIsDownloadedCheckedAndStartedOnItsOwn) {
  const std::string bytes = installer_bytes();
  offer("0.3.0", bytes, upper(sha256(bytes)));
  // Slow enough that progress is reported on the way.
  devservices::Fault pace;
  pace.pace_bytes = bytes.size() / 6 + 1;
  pace.pace = std::chrono::milliseconds(70);
  srv.add_fault(installer_path, pace);

  ASSERT_EQ(install(), Result<void>());
  EXPECT_EQ(recording->exit_code(), 0);
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(recorded("arg"), (std::vector<std::string>{target("0.3.0").string(), "/S", "/UPDATE", "/R"}));
  EXPECT_EQ(recorded("session_leader"), std::vector<std::string>{"yes"});
  EXPECT_EQ(recorded("fd"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(recorded("cwd"), std::vector<std::string>{fs::current_path().string()});

  // The file stays, runnable by its owner alone.
  struct stat st{};
  ASSERT_EQ(::lstat(target("0.3.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_text(target("0.3.0")), bytes);

  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["phase"], "self_update");
    EXPECT_LT(events[i]["done"].get<std::uint64_t>(), bytes.size());
    EXPECT_EQ(events[i]["total"], bytes.size());
  }
  const std::string last = R"({"phase":"self_update","done":)" + std::to_string(bytes.size()) +
                           R"(,"total":)" + std::to_string(bytes.size()) + R"(,"speed":0,"eta":0})";
  EXPECT_EQ(events.back(), common::json::parse_strict(last).value());
  EXPECT_NE(log().find("self-update: 0.2.1 -> 0.3.0\n"), std::string::npos);
  EXPECT_NE(log().find("self-update: installer started, exiting\n"), std::string::npos);
}

TEST_F(SelfUpdate, AWindowsInstallerRunsThroughWine) {
  const fs::path wine = env.root() / "fake-wine";
  write_text(wine, "#!/bin/sh\nfor a in \"$@\"; do echo \"arg=$a\"; done > \"$MGX_FAKE_INSTALLER_RECORD.tmp\"\nmv \"$MGX_FAKE_INSTALLER_RECORD.tmp\" \"$MGX_FAKE_INSTALLER_RECORD\"\n");
  fs::permissions(wine, fs::perms::owner_all);
  ::setenv("MGX_WINE", wine.c_str(), 1);
  const std::string bytes = "MZ\x90" + std::string(3000, 'w');
  offer("v1.0", bytes, sha256(bytes));
  // A fast download sends no progress before the last event.
  ASSERT_EQ(install(), Result<void>());
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(recorded("arg"), (std::vector<std::string>{target("v1.0").string(), "/S", "/UPDATE", "/R"}));
  ASSERT_EQ(progress().size(), 1u);
}

TEST_F(SelfUpdate, NothingHappensWithoutANewerVersion) {
  offer("0.2.1", installer_bytes(), sha256(installer_bytes()));
  ASSERT_EQ(install(), Result<void>());
  EXPECT_EQ(srv.request_count(installer_path), 0u);
  EXPECT_FALSE(fs::exists(env.tmp() / "Marrowgate-update"));
  EXPECT_TRUE(recording->events().empty());
  EXPECT_EQ(log(), "");
  EXPECT_EQ(recording->exit_code(), -1);
}

TEST_F(SelfUpdate, AChecksumMismatchDeletesTheFileAndStartsNothing) {
  const std::string bytes = installer_bytes();
  offer("0.3.0", bytes, sha256(bytes + "x"));
  EXPECT_EQ(install(), Result<void>(fail("download_failed: launcher checksum mismatch")));
  EXPECT_FALSE(fs::exists(target("0.3.0")));
  // The digest of a different length fails the same way.
  offer("0.3.0", bytes, sha256(bytes) + "0");
  EXPECT_EQ(install(), Result<void>(fail("download_failed: launcher checksum mismatch")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(recording->exit_code(), -1);
}

TEST_F(SelfUpdate, AnInstallerThatCannotBeFetchedIsADownloadFailure) {
  offer("0.3.0", "x", sha256("x"));
  srv.fail_next(installer_path, 404);
  EXPECT_EQ(install(), Result<void>(fail("download_failed: HTTP status client error (404 Not Found) for url (" +
                                         srv.url(installer_path) + ")")));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(SelfUpdate, AVersionThatIsNoPlainNameIsRefusedBeforeTheDownload) {
  for (const std::string& version : std::vector<std::string>{"9.0/../../../evil", "9.0\\..\\x", "9.0..", "9.0\t"}) {
    offer(version, "x", sha256("x"));
    EXPECT_EQ(install(), Result<void>(fail("download_failed: launcher manifest: the version is not a plain name"))) << version;
  }
  EXPECT_EQ(srv.request_count(installer_path), 0u);
  EXPECT_FALSE(fs::exists(env.tmp() / "Marrowgate-update"));
  EXPECT_FALSE(fs::exists(env.root() / "evil.exe"));
}

TEST_F(SelfUpdate, ALinkAtTheInstallersNameIsReplacedNotWrittenThrough) {
  const fs::path victim = env.root() / "victim.txt";
  write_text(victim, "keep me");
  fs::create_directories(env.tmp() / "Marrowgate-update");
  fs::create_symlink(victim, target("0.3.0"));
  const std::string bytes = installer_bytes();
  offer("0.3.0", bytes, sha256(bytes));

  ASSERT_EQ(install(), Result<void>());
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(target("0.3.0")));
  EXPECT_EQ(read_text(target("0.3.0")), bytes);
}

TEST_F(SelfUpdate, AnUpdateFolderOfAnotherUserIsNotUsed) {
  const fs::path folder = env.tmp() / "Marrowgate-update";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)), 0);
  const std::string bytes = installer_bytes();
  offer("0.3.0", bytes, sha256(bytes));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "install_failed: " + folder.string() + " is not a folder of this user");
  EXPECT_EQ(srv.request_count(installer_path), 0u);
}

TEST_F(SelfUpdate, NothingIsFetchedWhileTheGameRuns) {
  const fs::path exe = env.root() / "Marrowgate_b2699_GTAProcess.exe";
  fs::copy_file("/bin/sleep", exe);
  auto child = platform::spawn({exe, {"30"}, std::nullopt, {}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testsupport::eventually([&] { return platform::process_image_name(child->pid()) == exe.filename().string(); }));
  offer("0.3.0", "x", sha256("x"));
  EXPECT_EQ(install(), Result<void>(fail("game_running")));
  (void)child->kill();
  (void)child->wait();
  EXPECT_EQ(srv.request_count(devservices::Storage::launcher_manifest_path), 0u);
}

}  // namespace
