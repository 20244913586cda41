// ctest-lock: loopback-28765 game-processes
// The Join button in the real program with nothing stood in: the program built with its file
// storage at http://127.0.0.1:28765 (devservices serving a world written by tools/demo/make_world:
// client manifest and archive, resource manifest and cache files, server status) and the stand-in
// client of tools/fake_client inside that archive. From a clean data folder with a stored session,
// Join goes through the first-run folder question, the install with its progress, the client's
// preparation run, the resource sync and the play launch; then the faults on the way, each shown
// in the status line and each gone once its cause is.
#include <fstream>

#include "client/install.hpp"
#include "core/clock.hpp"
#include "core/session.hpp"
#include "devservices/storage.hpp"
#include "e2e/join_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
using testsupport::WindowManager;
namespace fs = std::filesystem;

using e2e::xprop;
using e2e::main_window;
using e2e::minimised;

using e2e::client_config;
using e2e::client_runs;
using e2e::end_cleanly;
using e2e::installed_client;
using e2e::sha1_of;

namespace {

constexpr int cache_files = 12;

const std::string& prelude = e2e::join_prelude;

class JoinReal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::wait_until([] { return !core::client_process_running() && !core::game_process_running(); }, 10s))
        << "a client or game process already runs on this machine";
    ASSERT_EQ(e2e::make_world(world, cache_files), 0);
    // A program of the test's own: no other test's launcher sees the client it installs.
    e2e::link_program(program);
    ASSERT_FALSE(fs::exists(default_client));
    testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
    ASSERT_TRUE(core::write_stored_session(core::Session{
        "tok-e2e", "ref", core::now_secs() + 3600, core::DiscordUser{"42", "sam", std::nullopt, std::nullopt}}));
    testsupport::write_text(conf, client_config(0));
    ASSERT_EQ(::setenv("MGX_FAKE_CLIENT_CONFIG", conf.c_str(), 1), 0);
  }
  void TearDown() override {
    ::unsetenv("MGX_FAKE_CLIENT_CONFIG");
    // The play runs end on their stop file; nothing of this test outlives it.
    if (!client.empty()) fake_client::stop_play(client);
    e2e::wait_until(e2e::no_client_or_game, 15s);
    std::error_code ec;
    fs::remove_all(default_client, ec);
  }

  void serve() {
    server.emplace(loopback());
    storage.emplace(*server);
    storage->serve_folder(world);
  }
  static devservices::Server::Options loopback() { return e2e::LoopbackServices::options(); }
  std::string archive_path() const { return e2e::world_archive_path(world); }

  Json join(e2e::Shell& shell) { return e2e::join(shell, "join-real"); }

  // After a failed Join: the error's text with no progress box left under it, and the button
  // usable again once its short busy wait has passed.
  void expect_error(e2e::Shell& shell, const Json& run, const std::string& native_text, const std::string& shot) {
    Json want = shell.run(prelude + "done(errText(arguments[0]));", Json::array({native_text}));
    EXPECT_EQ(run["now"]["msg"], want) << run.dump();
    EXPECT_EQ(run["now"]["cls"], "launch-msg err");
    EXPECT_EQ(run["now"]["box"], false) << "no bar goes on under the error";
    shell.save_screenshot(shot);
    Json usable = shell.run(prelude + R"JS(
      until(() => !byId('btn-join').classList.contains('busy'), 5000).then((free) =>
        done([free, getComputedStyle(byId('btn-join')).pointerEvents, byId('btn-join').disabled]));)JS");
    EXPECT_EQ(usable, (Json{true, "auto", false})) << "Join can be pressed again";
  }

  testsupport::IsolatedEnv env;
  fs::path world = env.root() / "world";
  fs::path conf = env.root() / "fake-client.conf";
  fs::path client;
  const fs::path program = env.root() / "program" / e2e::e2e_loopback_program().filename();
  const fs::path default_client = program.parent_path() / "client";
  std::optional<devservices::Server> server;
  std::optional<devservices::Storage> storage;
};

// The texts of a run's status line in order, repeats left out.
Json texts(const Json& seen) {
  Json out = Json::array();
  for (const auto& s : seen)
    if (out.empty() || out.back() != s["msg"]) out.push_back(s["msg"]);
  return out;
}

// Whether one state of the box showed `phase` with each of `fields` filled.
bool showed(const Json& seen, const std::string& phase, std::initializer_list<const char*> fields) {
  for (const auto& s : seen) {
    if (s["box"] != true || s["phase"] != phase) continue;
    bool all = true;
    for (const char* f : fields) all = all && !s[f].get<std::string>().empty();
    if (all) return true;
  }
  return false;
}

}  // namespace

TEST_F(JoinReal, OneClickFromACleanDataFolderInstallsPreparesSyncsAndStartsTheGame) {
  serve();
  // The archive is sent slowly enough for the box to show its speed and the time left.
  const std::string archive = archive_path();
  const std::uint64_t size = fs::file_size(world / archive.substr(1));
  devservices::Fault paced;
  paced.pace_bytes = std::max<std::uint64_t>(size / 60, 1);
  paced.pace = 50ms;
  server->add_fault(archive, paced);
  // Start-up's look for a newer launcher answers only after the whole Join: the player's press
  // comes first, and start-up must then neither prepare the client a second time nor put its own
  // lines over the Join's last word.
  server->stall_before_head("/launcher/manifest.json", 15s, 1);

  e2e::Shell shell(env, {}, program, WindowManager::openbox);
  ASSERT_TRUE(shell.ok()) << shell.error();
  ASSERT_EQ(shell.run(prelude + "page_ready().then(done);"), true);
  std::string main_id;
  ASSERT_TRUE(e2e::wait_until([&] { return !(main_id = main_window(shell)).empty(); }, 10s));

  Json run = join(shell);
  const Json& seen = run["seen"];
  EXPECT_EQ(run["answered"], true) << "the first-run folder question showed";
  EXPECT_EQ(run["question"], false);
  EXPECT_EQ(run["now"]["cls"], "launch-msg") << run.dump();
  EXPECT_EQ(run["now"]["msg"], "CLIENT STARTED. HAVE A GOOD ONE.") << run.dump();
  Json lines = texts(seen);
  auto has_line = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has_line("CHECKING FOR UPDATES…")) << lines;
  bool sized = false;
  for (const auto& l : lines) sized = sized || l.get<std::string>().starts_with("DOWNLOAD · ");
  EXPECT_TRUE(sized) << "the install's size is announced: " << lines;
  EXPECT_TRUE(has_line("READY")) << lines;
  EXPECT_TRUE(has_line("FIRST RUN: GAME FILES ARE DOWNLOADING, PLEASE WAIT…")) << lines;
  EXPECT_EQ(run["progress_shot"], true);
  EXPECT_TRUE(showed(seen, "DOWNLOADING GAME FILES", {"size", "speed", "eta", "pct"})) << seen.dump();
  Json phases = Json::array();
  for (const auto& s : seen)
    if (s["box"] == true && (phases.empty() || phases.back() != s["phase"])) phases.push_back(s["phase"]);
  auto has_phase = [&](const std::string& p) { return std::find(phases.begin(), phases.end(), p) != phases.end(); };
  EXPECT_TRUE(has_phase("VERIFYING FILES") || has_phase("EXTRACTING FILES") || has_phase("READY")) << phases;

  // The client in its folder, its preparation run and then its play run; the resource cache
  // filled with the published files.
  client = installed_client(shell);
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(client, default_client) << "the folder the question offered";
  EXPECT_TRUE(fs::is_regular_file(client / "Marrowgate.exe"));
  EXPECT_EQ(shell.run(prelude + R"JS(
    until(() => backgroundTimer !== null, 30000).then(async (answered) => {
      await sleep(2000);
      done(answered && await until(() => !installing && !preparing) && byId('launch-msg').textContent === t('launched'));
    });)JS"), true) << "start-up has had its answer, is done and left the line saying the client started";
  EXPECT_EQ(client_runs(client, 2), (Json{"prepare", "play"})) << "one preparation run for the start-up and Join together";
  const fs::path cache = client / "data" / "server-cache";
  int cached = 0;
  for (const auto& e : fs::directory_iterator(cache)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ("cache_" + sha1_of(e.path()), name);
    EXPECT_TRUE(fs::exists(world / "sc" / name));
    ++cached;
  }
  EXPECT_EQ(cached, cache_files);

  // The game runs, the launcher's window went down and the game's window carries the product's
  // title.
  EXPECT_TRUE(e2e::wait_until([] { return core::game_process_running(); }, 10s));
  EXPECT_TRUE(e2e::wait_until([&] { return minimised(shell, main_id); }, 10s)) << xprop(shell, "-id " + main_id + " _NET_WM_STATE");
  std::string game_id;
  ASSERT_TRUE(e2e::wait_until([&] { return !(game_id = e2e::game_window_id(client)).empty(); }, 15s));
  EXPECT_TRUE(e2e::wait_until([&] { return xprop(shell, "-id " + game_id + " _NET_WM_NAME").find("\"Marrowgate\"") != std::string::npos; }, 15s));
  end_cleanly(shell, client);
}

// Each fault in turn on the way to the game, in one program from a clean data folder: the status
// line shows the page's words for the program's error, Join can be pressed again, and once the
// fault is gone the next Join goes on from there to the game.
TEST_F(JoinReal, EachFaultShowsItsTextAndTheNextJoinSucceedsOnceItIsGone) {
  e2e::Shell shell(env, {}, program);
  ASSERT_TRUE(shell.ok()) << shell.error();
  ASSERT_EQ(shell.run(prelude + "page_ready().then(done);"), true);

  {
    SCOPED_TRACE("the file storage cannot be reached");
    Json run = join(shell);
    EXPECT_EQ(run["answered"], true) << "the first-run folder question showed";
    expect_error(shell, run, "download_failed: manifest", "join-real-error-unreachable");
  }
  serve();
  const std::string archive = archive_path();
  {
    SCOPED_TRACE("the archive's digest does not match");
    devservices::Fault corrupt;
    corrupt.corrupt = true;
    server->add_fault(archive, corrupt);
    Json run = join(shell);
    EXPECT_EQ(run["answered"], false) << "the folder question is asked once";
    expect_error(shell, run, "download_failed: checksum mismatch, try again", "join-real-error-digest");
    EXPECT_GE(server->request_count(archive), 1u);
    server->clear_faults(archive);
  }
  {
    SCOPED_TRACE("the disk has too little space for the client");
    const fs::path manifest_file = world / "client" / "manifest.json";
    const std::string published = testsupport::read_text(manifest_file);
    Json manifest = Json::parse(published);
    // More than any disk of this machine holds: the program's own free-space check refuses.
    const std::uint64_t unpacked = std::uint64_t{1} << 52;
    manifest["unpacked_size"] = unpacked;
    testsupport::write_text(manifest_file, manifest.dump());
    const std::uint64_t before = server->request_count(archive);
    Json run = join(shell);
    expect_error(shell, run,
                 client::disk_full_text(client::install_space_needed(manifest["size"].get<std::uint64_t>(), unpacked)),
                 "join-real-error-disk-full");
    EXPECT_EQ(server->request_count(archive), before) << "nothing is downloaded without the space for it";
    testsupport::write_text(manifest_file, published);
  }
  {
    SCOPED_TRACE("the preparation run is cancelled");
    testsupport::write_text(conf, client_config(3));
    Json run = join(shell);
    expect_error(shell, run, "prepare_cancelled", "join-real-error-prepare-cancelled");
    client = installed_client(shell);
    ASSERT_FALSE(client.empty());
    Json modes = Json::array();
    for (const auto& rec : fake_client::runs(client)) modes.push_back(rec["mode"]);
    EXPECT_EQ(modes, (Json{"prepare"})) << "no launch after a cancelled preparation";
  }
  {
    SCOPED_TRACE("every fault gone");
    testsupport::write_text(conf, client_config(0));
    const std::uint64_t downloads = server->request_count(archive);
    Json run = join(shell);
    EXPECT_EQ(run["now"]["cls"], "launch-msg") << run.dump();
    EXPECT_EQ(run["now"]["msg"], "CLIENT STARTED. HAVE A GOOD ONE.") << run.dump();
    EXPECT_EQ(server->request_count(archive), downloads) << "the installed client is kept";
    EXPECT_EQ(client_runs(client, 3), (Json{"prepare", "prepare", "play"}));
    int cached = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(client / "data" / "server-cache")) ++cached;
    EXPECT_EQ(cached, cache_files);
    EXPECT_TRUE(e2e::wait_until([] { return core::game_process_running(); }, 10s));
  }
  end_cleanly(shell, client);
}
