#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/check.hpp"
#include "client/install.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "core/settings.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "support/async.hpp"
#include "support/helper_process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_text;
using testsupport::write_text;

using testsupport::eventually;
using testsupport::run_task;

namespace {

constexpr std::uint64_t gib = 1ull << 30;
const char* const archive_path = "/files/Marrowgate-client.zip";
const char* const unreachable_manifest = "http://127.0.0.1:1/client/manifest.json";

// An install in a process of its own, in the home of the test that starts it (its settings name
// the client folder), with the manifest at MGX_MANIFEST_URL; for a test that kills it.
testsupport::Helper install_in_a_process("install-client", [] {
  common::Runtime rt{2, 2};
  auto app = std::make_shared<testsupport::RecordingApp>();
  app->state().settings = core::load_settings();
  client::InstallOptions o = client::default_install_options();
  o.sources = client::ManifestSources{std::getenv("MGX_MANIFEST_URL"), unreachable_manifest};
  o.runtime = &rt;
  return run_task(rt, client::install_client(app, o)) ? 0 : 1;
});


// A client archive of `files` files holding bytes that do not compress, so that the archive is
// about as long as its content.
std::string make_archive(const fs::path& scratch, bool with_client, std::size_t files = 3, std::size_t each = 200000) {
  std::vector<std::string> contents;
  std::uint32_t x = 12345;
  for (std::size_t f = 0; f < files; ++f) {
    std::string s(each, '\0');
    for (auto& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    contents.push_back(std::move(s));
  }
  fs::path path = scratch / "build.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  if (with_client) {
    static const char exe[] = "MZ stand-in client";
    zip_file_add(z, "Marrowgate.exe", zip_source_buffer(z, exe, sizeof exe - 1, 0), 0);
  }
  zip_dir_add(z, "data/", 0);
  for (std::size_t f = 0; f < files; ++f)
    zip_file_add(z, ("data/file" + std::to_string(f) + ".bin").c_str(),
                 zip_source_buffer(z, contents[f].data(), contents[f].size(), 0), 0);
  EXPECT_EQ(zip_close(z), 0);
  return read_text(path);
}

std::string sha256_hex(const std::string& s) {
  common::Sha256 h;
  h.update(s);
  return h.hex();
}

struct Event {
  std::string phase;
  std::uint64_t done, total;
  std::optional<double> speed;
  std::uint64_t eta;
};

class InstallTest : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;
  fs::path dir = env.root() / "client";
  std::unique_ptr<devservices::Server> owned_server = std::make_unique<devservices::Server>();
  devservices::Server& server = *owned_server;
  devservices::Storage storage{server};
  common::Runtime rt{2, 2};
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();
  std::string archive;
  std::string version = "1.4.0";

  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::size_t)> on_wait;  // sees the number of the wait, from 1
  std::optional<std::uint64_t> free_space;

  void SetUp() override {
    core::Settings s = core::default_settings();
    s.client_dir = dir.string();
    ASSERT_TRUE(core::write_settings(s));
    app->state().settings = s;
    archive = make_archive(env.root(), true);
    publish(archive, sha256_hex(archive));
  }

  void publish(const std::string& bytes, const std::string& digest, std::uint64_t unpacked = 0) {
    storage.put(archive_path, bytes);
    publish_manifest(bytes.size(), digest, unpacked);
  }
  void publish_manifest(std::uint64_t size, const std::string& digest, std::uint64_t unpacked = 0) {
    common::json::Value m = {{"version", version},
                             {"url", storage.url(archive_path)},
                             {"size", size},
                             {"sha256", digest},
                             {"unpacked_size", unpacked}};
    storage.put_json(devservices::Storage::client_manifest_path, m.dump());
  }

  static asio::awaitable<void> record_wait(InstallTest& self, std::chrono::milliseconds d) {
    std::size_t n;
    {
      std::lock_guard lock(self.waits_mutex);
      self.waits.push_back(d);
      n = self.waits.size();
    }
    if (self.on_wait) self.on_wait(n);
    co_return;
  }

  client::InstallOptions options() {
    client::InstallOptions o;
    o.sources = client::ManifestSources{storage.url(devservices::Storage::client_manifest_path),
                                       unreachable_manifest};
    o.free_space = [this](const fs::path&) { return free_space; };
    o.wait = [this](std::chrono::milliseconds d) { return record_wait(*this, d); };
    o.runtime = &rt;
    return o;
  }
  Result<std::string> install() { return run_task(rt, client::install_client(app, options())); }
  Result<client::ClientCheck> check() {
    return run_task(rt, client::check_client(app, *options().sources));
  }

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& [name, payload] : app->events()) {
      auto v = common::json::parse_strict(payload);
      EXPECT_TRUE(v.has_value());
      const auto& speed = (*v)["speed"];
      out.push_back({(*v)["phase"].get<std::string>(), (*v)["done"].get<std::uint64_t>(),
                     (*v)["total"].get<std::uint64_t>(),
                     speed.is_null() ? std::nullopt : std::optional<double>(speed.get<double>()),
                     (*v)["eta"].get<std::uint64_t>()});
    }
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (out.empty() || out.back() != e.phase) out.push_back(e.phase);
    return out;
  }
  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard lock(waits_mutex);
    return waits;
  }
  std::vector<std::string> ranges() const { return server.range_headers(archive_path); }
  fs::path part() const { return dir / "Marrowgate-client.zip.part"; }
  fs::path zip() const { return dir / "Marrowgate-client.zip"; }
  fs::path ver() const { return dir / "Marrowgate-client.zip.ver"; }

  void expect_installed(const Result<std::string>& r) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (dir / "Marrowgate.exe").string());
    EXPECT_EQ(read_text(dir / "Marrowgate.exe"), "MZ stand-in client");
    EXPECT_EQ(read_text(dir / ".mgxversion"), version);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(zip()));
    EXPECT_FALSE(fs::exists(ver()));
  }
};

}  // namespace

TEST_F(InstallTest, FreshInstallDownloadsVerifiesUnpacksAndRecords) {
  // Digests compare without letter case.
  std::string upper = sha256_hex(archive);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(archive, upper);

  auto r = install();
  expect_installed(r);
  EXPECT_EQ(read_text(dir / "data/file2.bin").size(), 200000u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{""}));
  EXPECT_TRUE(recorded_waits().empty());

  auto ev = events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front().phase, "check");
  EXPECT_EQ(ev.front().total, 0u);
  auto ph = phases();
  EXPECT_EQ(ph.front(), "check");
  EXPECT_EQ(ph[1], "download");
  EXPECT_EQ(ph.back(), "done");
  // The last download event reports the whole archive, the verify phase starts at 0.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    if (ev[i].phase == "download" && ev[i + 1].phase == "verify") {
      EXPECT_EQ(ev[i].done, archive.size());
      EXPECT_EQ(ev[i + 1].done, 0u);
      EXPECT_EQ(ev[i + 1].total, archive.size());
    }
  }
  EXPECT_EQ(ev.back().done, archive.size());
  EXPECT_EQ(ev.back().total, archive.size());

  auto saved = core::load_settings();
  EXPECT_EQ(saved.client_path, (dir / "Marrowgate.exe").string());
  EXPECT_EQ(saved.client_dir, dir.string());
  EXPECT_EQ(app->state().settings, saved);
}

TEST_F(InstallTest, DownloadEventsArePacedAndCarrySpeedAndEta) {
  // About 1.5 s of body in 50 pieces (each smaller than one read of the client), so that the
  // speed window closes at least once.
  devservices::Fault paced;
  paced.pace_bytes = archive.size() / 50 + 1;
  paced.pace = 30ms;
  server.add_fault(archive_path, paced);
  auto started = std::chrono::steady_clock::now();
  expect_installed(install());
  auto elapsed = std::chrono::steady_clock::now() - started;

  std::vector<Event> during;
  for (const auto& e : events())
    if (e.phase == "download") during.push_back(e);
  ASSERT_GE(during.size(), 3u);
  during.pop_back();  // the closing report of the whole archive
  // One read of the client delivers at most 16 KiB: the first chunk is reported at once.
  EXPECT_LE(during.front().done, 16384u);
  EXPECT_LE(during.size(), static_cast<std::size_t>(elapsed / 200ms) + 1) << "at most one event per 200 ms";
  EXPECT_LT(during.size(), 50u);
  bool measured = false;
  for (const auto& e : during) {
    ASSERT_TRUE(e.speed.has_value());
    EXPECT_EQ(e.total, archive.size());
    if (*e.speed > 1.0) {
      measured = true;
      EXPECT_EQ(e.eta, static_cast<std::uint64_t>(static_cast<double>(archive.size() - e.done) / *e.speed));
    } else {
      EXPECT_EQ(e.eta, 0u);
    }
  }
  EXPECT_TRUE(measured) << "a speed is measured once a second has passed";
}

TEST_F(InstallTest, ResumesWithARangeAndAppendsTheRest) {
  const std::size_t have = 250000;
  fs::create_directories(dir);
  write_text(ver(), version);
  write_text(part(), archive.substr(0, have));

  expect_installed(install());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=250000-"}));
  auto ev = events();
  auto first = std::find_if(ev.begin(), ev.end(), [](const Event& e) { return e.phase == "download"; });
  ASSERT_NE(first, ev.end());
  EXPECT_GT(first->done, have) << "the first chunk is reported at once, counted from the held length";
}

TEST_F(InstallTest, ServerIgnoringTheRangeRestartsTheFile) {
  const std::size_t have = 450000;
  fs::create_directories(dir);
  write_text(ver(), version);
  // Not even the right bytes: only a restart from offset 0 can make the digest match.
  write_text(part(), std::string(have, 'x'));
  server.ignore_range(archive_path);

  expect_installed(install());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=450000-"}));
  auto ev = events();
  auto first = std::find_if(ev.begin(), ev.end(), [](const Event& e) { return e.phase == "download"; });
  ASSERT_NE(first, ev.end());
  EXPECT_LT(first->done, have) << "done restarts from 0";
}

TEST_F(InstallTest, SixStatusFailuresInARowEndTheInstall) {
  server.fail_next(archive_path, 503, 6);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download_failed: HTTP status server error (503 Service Unavailable) for url (" +
                           storage.url(archive_path) + ")");
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s, 8s, 10s}));
  EXPECT_EQ(server.request_count(archive_path), 6u);
}

TEST_F(InstallTest, BrokenBodiesThenACompleteOne) {
  for (int i = 0; i < 5; ++i) server.cut_body_after(archive_path, 40000);
  expect_installed(install());
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>(5, 2s)));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=40000-", "bytes=80000-", "bytes=120000-",
                                                "bytes=160000-", "bytes=200000-"}));
}

TEST_F(InstallTest, BodyBrokenBeforeItsFirstByteIsABrokenBody) {
  // The answer's head arrived, so these passes got an answer: 2 s waits, not the growing ones.
  server.cut_body_after(archive_path, 0, 3);
  expect_installed(install());
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>(3, 2s)));
}

TEST_F(InstallTest, FailureCountIsSharedBetweenBodiesAndRequests) {
  for (int i = 0; i < 3; ++i) server.cut_body_after(archive_path, 1000);
  // After the third broken body the server goes away: the later requests get no answer.
  on_wait = [this](std::size_t n) {
    if (n == 3) owned_server.reset();
  };
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download_failed: ")) << r.error();
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>{2s, 2s, 2s, 8s, 10s}));
  EXPECT_EQ(read_text(part()).size(), 3000u);
}

TEST_F(InstallTest, CleanButShortBodiesAreBounded) {
  // A server that ignores the range and keeps sending the same short file in full.
  devservices::Fault short_body;
  short_body.ignore_range = true;
  short_body.body = archive.substr(0, 5000);
  server.add_fault(archive_path, short_body);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download_failed: body ended early: 5000 of " + std::to_string(archive.size()) + " bytes");
  EXPECT_EQ(server.request_count(archive_path), 7u) << "one pass that grew the file, then six that did not";
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>(5, 2s)));
  EXPECT_EQ(read_text(ver()), version);
}

// The disk check was made for the manifest's size: an answer that would take the staging file
// beyond it ends its pass at the chunk that would, announced or not, fresh or resumed.
TEST_F(InstallTest, AnswersBeyondTheSizeNeverTakeTheFileBeyondIt) {
  const std::uint64_t size = 128;
  publish_manifest(size, sha256_hex(archive.substr(0, size)));
  struct Case {
    const char* name;
    std::size_t held;  // bytes of the archive in the staging file before the call
    bool chunked;
    std::string limit;  // what the answer may still carry
  };
  const Case cases[] = {
      {"fresh, length announced", 0, false, "128 bytes"},
      {"fresh, chunked", 0, true, "128 bytes"},
      {"resumed, length announced", 100, false, "28 bytes"},
      {"resumed, chunked", 100, true, "28 bytes"},
  };
  for (const auto& c : cases) {
    server.clear_faults(archive_path);
    server.reset_counts();
    {
      std::lock_guard lock(waits_mutex);
      waits.clear();
    }
    fs::create_directories(dir);
    write_text(ver(), version);
    write_text(part(), archive.substr(0, c.held));
    if (c.chunked) {
      devservices::Fault chunked;
      chunked.chunked = true;
      server.add_fault(archive_path, chunked);
    }
    // The staging file's length at the end of each failed pass and at the end; none when it is gone.
    std::vector<std::uintmax_t> part_sizes;
    auto part_size = [&] {
      std::error_code ec;
      auto n = fs::file_size(part(), ec);
      return ec ? std::numeric_limits<std::uintmax_t>::max() : n;
    };
    on_wait = [&](std::size_t) { part_sizes.push_back(part_size()); };

    auto r = install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "download_failed: response body exceeds " + c.limit + " limit for url (" +
                             storage.url(archive_path) + ")")
        << c.name;
    EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>(5, 2s))) << c.name << ": broken bodies";
    part_sizes.push_back(part_size());
    ASSERT_EQ(part_sizes.size(), 6u) << c.name;
    for (auto held_then : part_sizes) {
      EXPECT_LE(held_then, size) << c.name;
      EXPECT_GE(held_then, c.held) << c.name;
      // An announced length is refused before any of its body; a chunked body at its first chunk
      // that goes beyond the size, so some of it may have been written within the size.
      if (!c.chunked) {
        EXPECT_EQ(held_then, c.held) << c.name;
      }
    }
    on_wait = nullptr;
    EXPECT_EQ(server.request_count(archive_path), 6u) << c.name;
    std::string range = c.held ? "bytes=" + std::to_string(c.held) + "-" : "";
    auto asked = ranges();
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.front(), range) << c.name;
    if (!c.chunked) {
      EXPECT_EQ(asked, std::vector<std::string>(6, range)) << c.name;
    }
  }
}

TEST_F(InstallTest, DigestMismatchDeletesThePartAndKeepsTheVersion) {
  server.corrupt_body(archive_path);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download_failed: checksum mismatch, try again");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(zip()));
  EXPECT_EQ(read_text(ver()), version);
  EXPECT_FALSE(fs::exists(dir / ".mgxversion"));

  // The next call downloads afresh from offset 0.
  expect_installed(install());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
}

TEST_F(InstallTest, VerifiedArchiveIsUnpackedWithoutARequest) {
  fs::create_directories(dir);
  write_text(ver(), " " + version + "\n");
  write_text(zip(), archive);
  storage.put(archive_path, "the server must not be asked");

  expect_installed(install());
  EXPECT_EQ(server.request_count(archive_path), 0u);
  auto ph = phases();
  EXPECT_EQ(ph.front(), "check");
  EXPECT_EQ(ph.back(), "done");
  for (const auto& p : ph) EXPECT_TRUE(p == "check" || p == "extract" || p == "done") << p;
}

TEST_F(InstallTest, CompletePartIsVerifiedWithoutARequest) {
  fs::create_directories(dir);
  write_text(ver(), version);
  write_text(part(), archive);
  expect_installed(install());
  EXPECT_EQ(server.request_count(archive_path), 0u);
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[1].phase, "download");
  EXPECT_EQ(ev[1].done, archive.size());
  EXPECT_EQ(ev[1].total, archive.size());
  EXPECT_EQ(ev[2].phase, "verify");
}

TEST_F(InstallTest, StagingOfAnotherVersionIsCleared) {
  fs::create_directories(dir);
  write_text(ver(), "1.3.9");
  write_text(part(), archive.substr(0, 1000));
  write_text(zip(), "an older archive");
  expect_installed(install());
  EXPECT_EQ(ranges(), (std::vector<std::string>{""}));
}

TEST_F(InstallTest, ArchiveWithoutTheClientKeepsArchiveAndVersion) {
  std::string no_client = make_archive(env.root(), false);
  publish(no_client, sha256_hex(no_client));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "extract_failed: Marrowgate.exe missing");
  EXPECT_EQ(read_text(zip()), no_client);
  EXPECT_EQ(read_text(ver()), version);
  EXPECT_FALSE(fs::exists(dir / ".mgxversion"));
  EXPECT_EQ(core::load_settings().client_path, "");
}

TEST_F(InstallTest, DiskCheckUsesTheFreeSpaceOfTheClientFolder) {
  struct Case {
    std::uint64_t size, unpacked, free;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {gib, 0, 7 * gib - 1, "disk_full: 8"},
      {gib, 10 * gib, 13 * gib + gib / 2, "disk_full: 15"},
      {gib, 10 * gib, 14 * gib - 1, "disk_full: 15"},
      {~0ull, 0, ~0ull - 1, "disk_full: " + std::to_string((~0ull >> 30) + 1)},
  };
  for (const auto& c : cases) {
    publish_manifest(c.size, "00", c.unpacked);
    free_space = c.free;
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error);
    EXPECT_FALSE(fs::exists(ver())) << "nothing is staged before the disk check";
  }
  EXPECT_EQ(server.request_count(archive_path), 0u);

  // Exactly enough space passes the check.
  free_space = client::install_space_needed(archive.size(), 0);
  publish(archive, sha256_hex(archive));
  expect_installed(install());
}

TEST_F(InstallTest, OverrideSetEvenBlankLeavesTheChosenFolderAlone) {
  ASSERT_EQ(setenv("MGX_CLIENT_DIR", "   ", 1), 0);
  app->state().settings.client_dir = "the folder held in memory";
  expect_installed(install());
  EXPECT_EQ(app->state().settings.client_dir, "the folder held in memory");
  EXPECT_EQ(app->state().settings.client_path, (dir / "Marrowgate.exe").string());
  EXPECT_EQ(core::load_settings().client_path, (dir / "Marrowgate.exe").string());
}

TEST_F(InstallTest, LocalFailuresAreNotRetried) {
  // A folder where the staging file belongs cannot be written as one.
  fs::create_directories(part());
  auto dir_in_the_way = install();
  ASSERT_FALSE(dir_in_the_way);
  EXPECT_EQ(dir_in_the_way.error(), "install_failed: Is a directory (os error 21)");
  EXPECT_EQ(server.request_count(archive_path), 1u);
  fs::remove(part());

  // A link in its place is never followed out of the client folder.
  fs::path outside = env.root() / "outside.bin";
  write_text(outside, "keep");
  fs::create_symlink(outside, part());
  auto linked = install();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "install_failed: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(InstallTest, VersionFileThatCannotBeWritten) {
  fs::create_directories(ver());
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "install_failed: Is a directory (os error 21)");
  EXPECT_EQ(server.request_count(archive_path), 0u);
}

TEST_F(InstallTest, SettingsWriteFailureIsTheErrorAndTheRecordStaysChanged) {
  ASSERT_EQ(setenv("MGX_CLIENT_DIR", dir.c_str(), 1), 0);
  fs::remove(env.app_dir() / "settings.json");
  fs::create_directories(env.app_dir() / "settings.json");
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(dir / ".mgxversion"), version);
  EXPECT_EQ(app->state().settings.client_path, (dir / "Marrowgate.exe").string());
}

TEST_F(InstallTest, FolderAndManifestFailures) {
  write_text(env.root() / "a-file", "");
  ASSERT_EQ(setenv("MGX_CLIENT_DIR", (env.root() / "a-file" / "client").c_str(), 1), 0);
  auto folder = install();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "install_failed: Not a directory (os error 20)");
  ASSERT_EQ(unsetenv("MGX_CLIENT_DIR"), 0);

  server.fail_next(devservices::Storage::client_manifest_path, 500);
  auto manifest = install();
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().starts_with("download_failed: manifest: ")) << manifest.error();
  EXPECT_EQ(events().back().phase, "check");
}

TEST_F(InstallTest, VersionWithWhiteSpaceAroundItMatchesWhatTheFolderHolds) {
  // The manifest says "1.4.0" with a line end; the staging files and the marker hold it trimmed.
  version = " 1.4.0\n";
  publish(archive, sha256_hex(archive));
  version = "1.4.0";
  fs::create_directories(dir);
  write_text(ver(), version);
  write_text(part(), archive.substr(0, 250000));

  expect_installed(install());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=250000-"})) << "the partial download is resumed";
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->needed) << "the installed client is current";
  EXPECT_TRUE(checked->managed);
}

TEST_F(InstallTest, ReinstallKilledWhileUnpackingLeavesNoCurrentClient) {
  // The client of the manifest's version was installed, then its executable deleted.
  fs::create_directories(dir / "data");
  write_text(dir / ".mgxversion", version);
  // The unpack writes "Marrowgate.exe" first. The next file is a pipe that nobody reads, so the
  // unpack is held there, half done, until the kill.
  ASSERT_EQ(::mkfifo((dir / "data/file0.bin").c_str(), 0600), 0);
  auto installer = testsupport::start_helper(
      "install-client", {{"MGX_MANIFEST_URL", storage.url(devservices::Storage::client_manifest_path)}});
  bool unpacking = eventually([&] { return fs::exists(dir / "Marrowgate.exe"); }, 60s);
  ASSERT_TRUE(installer.kill());
  ASSERT_TRUE(installer.wait());
  ASSERT_TRUE(unpacking) << "the install never reached the unpack";

  auto after_kill = check();
  ASSERT_TRUE(after_kill) << after_kill.error();
  EXPECT_TRUE(after_kill->needed) << "a half-unpacked client must not count as current";

  // The next install unpacks the verified archive again and the client is current once more.
  fs::remove(dir / "data/file0.bin");
  expect_installed(install());
  EXPECT_EQ(server.request_count(archive_path), 1u) << "the archive left by the killed install is reused";
  auto after_install = check();
  ASSERT_TRUE(after_install) << after_install.error();
  EXPECT_FALSE(after_install->needed);
}

TEST_F(InstallTest, ASecondInstallWhileOneRunsWaitsAndSharesItsAnswer) {
  // About a second of body, so that the second call arrives while the first downloads.
  devservices::Fault paced;
  paced.pace_bytes = archive.size() / 30 + 1;
  paced.pace = 30ms;
  server.add_fault(archive_path, paced);
  auto first = std::async(std::launch::async, [this] { return install(); });
  ASSERT_TRUE(eventually([this] {
    for (const auto& e : events())
      if (e.phase == "download") return true;
    return false;
  }));
  auto second = install();
  auto first_result = first.get();

  expect_installed(first_result);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first_result);
  EXPECT_EQ(server.request_count(archive_path), 1u) << "one download serves both calls";
  std::size_t done = 0;
  for (const auto& e : events()) done += e.phase == "done";
  EXPECT_EQ(done, 1u);

  // Once that install has ended, the next call is an install of its own.
  server.clear_faults(archive_path);
  expect_installed(install());
  EXPECT_EQ(server.request_count(archive_path), 2u);
}
