#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/sync.hpp"
#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "core/data_dir.hpp"
#include "core/settings.hpp"
#include "devservices/server.hpp"
#include "devservices/side_service.hpp"
#include "devservices/storage.hpp"
#include "support/async.hpp"
#include "support/helper_process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_text;
using testsupport::run_task;
using testsupport::write_text;

namespace {

constexpr std::uint64_t gib = 1ull << 30;

struct CacheFile {
  std::string h;
  std::string bytes;
};

std::string sha1_hex(const std::string& s) {
  common::Sha1 d;
  d.update(s);
  return d.hex();
}

CacheFile make_file(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return {sha1_hex(s), std::move(s)};
}

std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(core::app_dir() / "launcher.log", ec)) return out;
  std::string text = read_text(core::app_dir() / "launcher.log");
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    auto space = line.find(' ');
    std::string message = space == std::string::npos ? line : line.substr(space + 1);
    if (message.starts_with("sync_server_files: ")) out.push_back(message.substr(19));
  }
  return out;
}

struct Event {
  std::string phase;
  std::uint64_t done, total;
  double speed;
  std::uint64_t eta;
};

// A sync in a process of its own, in the home of the test that starts it, with the storage at
// MGX_TEST_STORAGE; for a test that kills it.
testsupport::Helper sync_in_a_process("sync-cache", [] {
  common::Runtime rt{2, 2};
  auto app = std::make_shared<testsupport::RecordingApp>();
  app->state().settings = core::load_settings();
  client::SyncOptions o = client::default_sync_options();
  o.storage_base = std::getenv("MGX_TEST_STORAGE");
  o.game_running = [] { return false; };
  return run_task(rt, client::sync_server_files(app, o)) ? 0 : 1;
});

class SyncTest : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;
  fs::path dir = env.root() / "client";
  fs::path cache = dir / "data" / "server-cache";
  std::unique_ptr<devservices::Server> owned_server = std::make_unique<devservices::Server>();
  devservices::Server& server = *owned_server;
  devservices::Storage storage{server};
  devservices::SideService side{server};
  common::Runtime rt{2, 2};
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();

  bool game_running = false;
  std::optional<std::uint64_t> free_space;
  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;

  void SetUp() override {
    core::Settings s = core::default_settings();
    s.client_dir = dir.string();
    ASSERT_TRUE(core::write_settings(s));
    app->state().settings = s;
    write_text(dir / "Marrowgate.exe", "MZ stand-in client");
    point_side_service_at(side.base_url());
  }

  void point_side_service_at(const std::string& vps) {
    common::json::Value doc = {{"server", "127.0.0.1:1"}, {"vps", vps}};
    storage.put_json(devservices::Storage::endpoints_path, doc.dump());
  }

  static std::string manifest_json(const std::vector<std::pair<std::string, std::uint64_t>>& files,
                                   std::optional<std::string> base = std::nullopt) {
    common::json::Value list = common::json::Value::array();
    for (const auto& [h, s] : files) list.push_back({{"h", h}, {"s", s}});
    common::json::Value m = {{"files", list}};
    if (base) m["base"] = *base;
    return m.dump();
  }
  // Puts the files on the storage under "/sc/" and lists them, in this order, in its manifest.
  void publish(const std::vector<CacheFile>& files) {
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    for (const auto& f : files) {
      storage.put(file_path(f.h), f.bytes);
      listed.emplace_back(f.h, f.bytes.size());
    }
    storage.put_json(devservices::Storage::seed_manifest_path, manifest_json(listed));
  }
  static std::string file_path(const std::string& h) { return "/sc/cache_" + h; }

  static asio::awaitable<void> record_wait(SyncTest& self, std::chrono::milliseconds d) {
    std::lock_guard lock(self.waits_mutex);
    self.waits.push_back(d);
    co_return;
  }
  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard lock(waits_mutex);
    return waits;
  }

  client::SyncOptions options() {
    client::SyncOptions o;
    o.storage_base = storage.base_url();
    o.game_running = [this] { return game_running; };
    o.free_space = [this](const fs::path&) { return free_space; };
    o.wait = [this](std::chrono::milliseconds d) { return record_wait(*this, d); };
    return o;
  }
  Result<std::uint64_t> sync() { return run_task(rt, client::sync_server_files(app, options())); }

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& [name, payload] : app->events()) {
      EXPECT_EQ(name, "client-progress");
      auto v = common::json::parse_strict(payload);
      EXPECT_TRUE(v.has_value());
      out.push_back({(*v)["phase"].get<std::string>(), (*v)["done"].get<std::uint64_t>(),
                     (*v)["total"].get<std::uint64_t>(), (*v)["speed"].get<double>(), (*v)["eta"].get<std::uint64_t>()});
    }
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.phase);
    return out;
  }
  std::set<std::string> cache_names() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) out.insert(e.path().filename().string());
    return out;
  }
  void expect_in_place(const std::vector<CacheFile>& files) {
    for (const auto& f : files) {
      const fs::path p = cache / ("cache_" + f.h);
      ASSERT_TRUE(fs::is_regular_file(p)) << p;
      EXPECT_EQ(sha1_hex(read_text(p)), f.h) << p;
    }
    for (const auto& name : cache_names()) EXPECT_FALSE(name.ends_with(".mgxpart")) << name;
  }
  bool logged(const std::string& message) const {
    for (const auto& m : log_messages())
      if (m == message) return true;
    return false;
  }
  bool logged_start(const std::string& prefix) const {
    for (const auto& m : log_messages())
      if (m.starts_with(prefix)) return true;
    return false;
  }
};

}  // namespace

TEST_F(SyncTest, MissingFilesAreFetchedCheckedAndPutInPlace) {
  std::vector<CacheFile> files;
  for (std::uint32_t i = 0; i < 5; ++i) files.push_back(make_file(100000 + i * 1000, i));
  // One present with the right length, one present with another length (replaced).
  write_text(cache / ("cache_" + files[0].h), files[0].bytes);
  write_text(cache / ("cache_" + files[1].h), "short");
  publish(files);
  // One more listed in capitals: stored and fetched under the lower-case name.
  CacheFile upper = make_file(5000, 77);
  storage.put(file_path(upper.h), upper.bytes);
  std::string upper_h = upper.h;
  for (auto& c : upper_h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  for (const auto& f : files) listed.emplace_back(f.h, f.bytes.size());
  listed.emplace_back(upper_h, upper.bytes.size());
  listed.emplace_back(files[2].h.substr(0, 39), 10);  // skipped silently
  storage.put_json(devservices::Storage::seed_manifest_path, manifest_json(listed));

  std::uint64_t total = upper.bytes.size();
  for (std::size_t i = 1; i < files.size(); ++i) total += files[i].bytes.size();
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, total);
  files.push_back(upper);
  expect_in_place(files);
  EXPECT_EQ(server.request_count(file_path(files[0].h)), 0u) << "a present file is not fetched";
  EXPECT_EQ(server.request_count(file_path(upper.h)), 1u);
  EXPECT_EQ(server.request_count(side.path("sync")), 1u);
  EXPECT_TRUE(recorded_waits().empty());

  auto logs = log_messages();
  ASSERT_GE(logs.size(), 4u);
  EXPECT_TRUE(logs[0].starts_with("server sync 200 OK in ")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with(R"(s: {"ok":true})")) << logs[0];
  EXPECT_EQ(logs[1], "manifest 7 files from " + storage.base_url() + "/sc/, cache " + cache.string());
  EXPECT_EQ(logs[2], "downloading 5 files, " + std::to_string(total) + " bytes");
  EXPECT_EQ(logs[3], "done, 0 skipped");

  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].phase, "res_check");
  EXPECT_EQ(ev[0].done + ev[0].total + ev[0].eta, 0u);
  EXPECT_EQ(ev[1].phase, "res_download");
  EXPECT_EQ(ev[1].done, 0u);
  EXPECT_EQ(ev[1].total, total);
  EXPECT_EQ(ev[1].speed, 0.0);
  EXPECT_EQ(ev.back().phase, "res_done");
  EXPECT_EQ(ev.back().done, total);
  EXPECT_EQ(ev.back().total, total);
  for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i].phase, "res_download") << i;
    EXPECT_LE(ev[i].done, total) << i;
  }
}

TEST_F(SyncTest, OutcomesBeforeAnyDownload) {
  // Each: what is set up, the reply, the log line, the events.
  CacheFile f = make_file(1000, 1);
  publish({f});

  game_running = true;
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(logged("skipped, game running"));
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(fs::exists(cache)) << "nothing touched";
  game_running = false;

  write_text(cache / ("cache_" + f.h), f.bytes);
  r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(logged("all files present"));
  EXPECT_EQ(phases(), std::vector<std::string>{"res_check"});
  EXPECT_EQ(server.request_count(file_path(f.h)), 0u);
}

TEST_F(SyncTest, NoClientAndNoCacheFolderFailBeforeAnyEvent) {
  fs::remove(dir / "Marrowgate.exe");
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "client_not_found");

  write_text(dir / "Marrowgate.exe", "MZ");
  write_text(dir / "data", "a file where the folder goes");
  r = sync();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("install_failed: ")) << r.error();
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(server.request_count(side.path("sync")), 0u);
}

TEST_F(SyncTest, NoManifestFromEitherSourceEndsWithNothingFetched) {
  server.fail_next(devservices::Storage::seed_manifest_path, 500, 5);
  server.fail_next(side.path("sc/manifest.json"), 500, 5);
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(logged("no manifest reachable (R2 + VPS)"));
  EXPECT_EQ(phases(), std::vector<std::string>{"res_check"});
  EXPECT_EQ(server.request_count(side.path("sc/manifest.json")), 1u) << "the side service was asked second";
}

TEST_F(SyncTest, TheSideServicesSyncAnswerIsOnlyLogged) {
  CacheFile f = make_file(2000, 2);
  // The side service down: the storage's manifest is used.
  point_side_service_at("http://127.0.0.1:1");
  publish({f});
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, f.bytes.size());
  EXPECT_TRUE(logged_start("server sync unreachable (Couldn't connect to server")) << log_messages().at(0);
  EXPECT_TRUE(log_messages().at(0).ends_with("), using current manifest")) << log_messages().at(0);

  // An error status with a long body that is not all UTF-8: the code, its phrase and 200
  // characters of the body.
  point_side_service_at(side.base_url());
  std::string body = "\xFF";
  for (int i = 0; i < 300; ++i) body += "\xE1\x83\x90";
  server.route(side.path("sync"), [body](const devservices::Request&) {
    return std::optional(devservices::Response::text(500, body));
  });
  fs::remove(cache / ("cache_" + f.h));
  r = sync();
  ASSERT_TRUE(r) << r.error();
  std::string expected_body = "\xEF\xBF\xBD";
  for (int i = 0; i < 199; ++i) expected_body += "\xE1\x83\x90";
  bool found = false;
  for (const auto& m : log_messages()) {
    if (!m.starts_with("server sync 500 Internal Server Error in ")) continue;
    found = true;
    EXPECT_TRUE(m.ends_with("s: " + expected_body)) << m;
    const auto in = m.find(" in ") + 4;
    const auto s = m.find("s: ", in);
    const std::string seconds = m.substr(in, s - in);
    EXPECT_EQ(seconds.size() - seconds.find('.'), 2u) << "one decimal: " << seconds;
  }
  EXPECT_TRUE(found);
  expect_in_place({f});
}

// A reply whose head came was answered, whatever became of its body: its status is logged with
// the body counting as empty.
TEST_F(SyncTest, ASyncAnswerWhoseBodyIsLostIsLoggedAsAnswered) {
  CacheFile f = make_file(2000, 2);
  publish({f});
  struct Case {
    const char* name;
    std::function<void()> misbehave;
  };
  const std::vector<Case> cases = {
      {"body cut short", [&] {
         side.set_sync_reply(std::string(5000, 'x'));
         server.cut_body_after(side.path("sync"), 100, 1);
       }},
      {"body beyond the limit", [&] { side.set_sync_reply(std::string(common::max_whole_body_bytes + 1, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(core::app_dir() / "launcher.log");
    fs::remove(cache / ("cache_" + f.h));
    c.misbehave();
    auto r = sync();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, f.bytes.size());
    const auto logs = log_messages();
    ASSERT_FALSE(logs.empty());
    EXPECT_TRUE(logs[0].starts_with("server sync 200 OK in ")) << logs[0];
    EXPECT_TRUE(logs[0].ends_with("s: ")) << logs[0];
    expect_in_place({f});
  }
}

TEST_F(SyncTest, AFileThatFailsIsTriedFourTimesThenGivenUpAndCounted) {
  CacheFile good = make_file(3000, 3), bad = make_file(4000, 4), cut = make_file(5000, 5);
  publish({good, bad, cut});
  server.corrupt_body(file_path(bad.h), 100);
  server.cut_body_after(file_path(cut.h), cut.bytes.size() - 1, 1);  // one byte short, once
  const std::uint64_t total = good.bytes.size() + bad.bytes.size() + cut.bytes.size();

  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, total) << "a file given up still counts";
  EXPECT_EQ(server.request_count(file_path(bad.h)), 4u);
  EXPECT_EQ(server.request_count(file_path(cut.h)), 2u);
  expect_in_place({good, cut});
  EXPECT_EQ(cache_names().count("cache_" + bad.h), 0u);
  auto w = recorded_waits();
  std::multiset<std::chrono::milliseconds> got(w.begin(), w.end());
  EXPECT_EQ(got, (std::multiset<std::chrono::milliseconds>{2s, 2s, 4s, 6s, 8s}));
  EXPECT_TRUE(logged("done, 1 skipped"));
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().phase, "res_done");
  EXPECT_EQ(ev.back().done, total);
  for (const auto& e : ev) EXPECT_LE(e.done, e.total);
}

TEST_F(SyncTest, RefusedAndMissingFilesAreGivenUpWithoutAStagingFile) {
  CacheFile gone = make_file(1000, 6), refused = make_file(1000, 7);
  publish({gone, refused});
  storage.put(file_path(gone.h), std::string());  // listed with 1000 bytes, served empty
  server.fail_next(file_path(refused.h), 403, 4);
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2000u);
  EXPECT_TRUE(logged("done, 2 skipped"));
  EXPECT_TRUE(cache_names().empty()) << *cache_names().begin();
}

TEST_F(SyncTest, TooLittleSpaceStopsBeforeAnyDownload) {
  CacheFile f = make_file(1000, 8);
  publish({f});
  free_space = f.bytes.size() + gib - 1;
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk_full: 2");
  EXPECT_TRUE(logged("downloading 1 files, 1000 bytes"));
  EXPECT_EQ(server.request_count(file_path(f.h)), 0u);
  EXPECT_EQ(phases(), std::vector<std::string>{"res_check"});

  free_space = f.bytes.size() + gib;
  r = sync();
  ASSERT_TRUE(r) << r.error();
  expect_in_place({f});
}

TEST_F(SyncTest, ADigestListedTwiceIsFetchedOnceAndCountedTwice) {
  CacheFile a = make_file(6000, 9), b = make_file(7000, 10);
  publish({a, b, a});
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2 * a.bytes.size() + b.bytes.size());
  EXPECT_EQ(server.request_count(file_path(a.h)), 1u);
  EXPECT_TRUE(logged("downloading 3 files, " + std::to_string(2 * a.bytes.size() + b.bytes.size()) + " bytes"));
  EXPECT_TRUE(logged("done, 0 skipped"));
  expect_in_place({a, b});
}

TEST_F(SyncTest, AListedNameThatIsNoDigestNeverBecomesAPathOrAUrl) {
  CacheFile good = make_file(1000, 11);
  storage.put(file_path(good.h), good.bytes);
  const std::vector<std::string> hostile = {
      "../../../../../../../../../../../../../x",          // 40 characters
      "0123456789abcdef0123/56789abcdef01234567",
      std::string("0123456789abcdef0123\0" "56789abcdef01234567", 40),
      "0123456789abcdef0123456789abcdef012345678",         // 41 digits
      "0123456789abcdef0123456789abcdef0123456",           // 39 digits
  };
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  for (const auto& h : hostile) listed.emplace_back(h, 1);
  listed.emplace_back(good.h, good.bytes.size());
  storage.put_json(devservices::Storage::seed_manifest_path, manifest_json(listed));

  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, good.bytes.size());
  EXPECT_TRUE(logged("manifest 6 files from " + storage.base_url() + "/sc/, cache " + cache.string()));
  EXPECT_EQ(cache_names(), (std::set<std::string>{"cache_" + good.h}));
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(env.root(), ec))
    EXPECT_EQ(e.path().filename().string().find("cache_0123"), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists(cache.parent_path().parent_path().parent_path() / "x"));
}

TEST_F(SyncTest, NoMoreThanEightFilesAreFetchedAtOnce) {
  std::vector<CacheFile> files;
  for (std::uint32_t i = 0; i < 20; ++i) files.push_back(make_file(2000, 100 + i));
  publish(files);
  for (const auto& f : files) server.stall_before_head(file_path(f.h), 1s);
  server.reset_counts();
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  expect_in_place(files);
  EXPECT_EQ(server.peak_open_requests(), 8u);
}

TEST_F(SyncTest, ASecondSyncWhileOneRunsWaitsForItAndFetchesNothingTwice) {
  std::vector<CacheFile> files;
  for (std::uint32_t i = 0; i < 4; ++i) files.push_back(make_file(3000, 200 + i));
  publish(files);
  for (const auto& f : files) server.stall_before_head(file_path(f.h), 500ms);
  auto first = std::async(std::launch::async, [this] { return sync(); });
  ASSERT_TRUE(testsupport::eventually([&] { return server.request_count(file_path(files[0].h)) > 0; }));
  auto second = std::async(std::launch::async, [this] { return sync(); });
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  for (const auto& f : files) EXPECT_EQ(server.request_count(file_path(f.h)), 1u);
  EXPECT_EQ(server.request_count(side.path("sync")), 1u);
  expect_in_place(files);
}

TEST_F(SyncTest, ASyncKilledMidwayLeavesNothingThatPassesForAFinishedFile) {
  // Eight files arrive at once; the next eight stop halfway until the kill; eight more wait.
  std::vector<CacheFile> files;
  for (std::uint32_t i = 0; i < 24; ++i) files.push_back(make_file(40000, 300 + i));
  publish(files);
  for (std::size_t i = 8; i < 24; ++i) server.stall_after(file_path(files[i].h), 20000, 120s);
  auto child = testsupport::start_helper("sync-cache", {{"MGX_TEST_STORAGE", storage.base_url()}});
  auto counts = [&] {
    std::size_t finished = 0, staged = 0;
    for (const auto& name : cache_names()) (name.ends_with(".mgxpart") ? staged : finished) += 1;
    return std::pair(finished, staged);
  };
  const bool midway = testsupport::eventually([&] {
    auto [finished, staged] = counts();
    return finished == 8 && staged == 8 && server.request_count(file_path(files[15].h)) == 1;
  }, 60s);
  ASSERT_TRUE(child.kill());
  ASSERT_TRUE(child.wait());
  ASSERT_TRUE(midway) << counts().first << " " << counts().second;
  // What carries a finished name checked out; the staging files are partial.
  for (const auto& name : cache_names()) {
    if (name.ends_with(".mgxpart")) continue;
    EXPECT_EQ("cache_" + sha1_hex(read_text(cache / name)), name);
  }

  for (const auto& f : files) server.clear_faults(file_path(f.h));
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 16u * 40000u);
  expect_in_place(files);
  EXPECT_EQ(cache_names().size(), files.size());
}
