// ctest-lock: loopback-28765 game-processes
// The Join button in the real program with nothing stood in: the program built with its file
// storage at http://127.0.0.1:28765 (devservices serving a world written by tools/demo/make_world:
// client manifest and archive, resource manifest and cache files, server status) and the stand-in
// client of tools/fake_client inside that archive. From a clean data folder with a stored session,
// Join goes through the first-run folder question, the install with its progress, the client's
// preparation run, the resource sync and the play launch; then the faults on the way, each shown
// in the status line and each gone once its cause is.
#include <cstdlib>
#include <fstream>

#include "client/install.hpp"
#include "common/digest.hpp"
#include "core/clock.hpp"
#include "core/process_probes.hpp"
#include "core/product.hpp"
#include "core/session.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "e2e/page_harness.hpp"
#include "fake_client/fake_client.hpp"

using e2e::Json;
using namespace std::chrono_literals;
using testsupport::WindowManager;
namespace fs = std::filesystem;

using e2e::xprop;
using e2e::main_window;
using e2e::minimised;

namespace {

// The stand-in client's behaviour, given to every run of it through MGX_FAKE_CLIENT_CONFIG: a
// preparation run with the three stages the launcher shows, then a game process with a window.
std::string client_config(int prepare_exit) {
  return "step_ms=300\n"
         "progress=stage=download\\ndone=0\\ntotal=734003200\\nbps=0\\npct=0\n"
         "progress=stage=download\\ndone=367001600\\ntotal=734003200\\nbps=131072000\\npct=50\n"
         "progress=stage=download\\ndone=734003200\\ntotal=734003200\\nbps=131072000\\npct=100\n"
         "progress=stage=verify\\npct=100\n"
         "progress=stage=patch\\npct=100\n"
         "progress=stage=done\\npct=100\n"
         "prepare_exit=" + std::to_string(prepare_exit) + "\n"
         "game_process=Marrowgate_b3258_GTAProcess.exe\n"
         "game_window=Grand Theft Auto V\n";
}

constexpr int cache_files = 12;

int make_world(const fs::path& out) {
  const char* source = std::getenv("MGX_SOURCE_DIR");
  if (!source) return -1;
  const std::string cmd = "/usr/bin/python3 '" + (fs::path(source) / "tools" / "demo" / "make_world").string() +
                          "' --out '" + out.string() + "' --client '" + fake_client::built_path().string() +
                          "' --base 'http://127.0.0.1:" + std::to_string(e2e::e2e_loopback_port) +
                          "' --launcher-version '" + core::launcher_version + "' --cache-files " +
                          std::to_string(cache_files) + " >/dev/null";
  return std::system(cmd.c_str());
}

std::string sha1_of(const fs::path& file) {
  common::Digest d(common::Digest::Kind::sha1);
  d.update(testsupport::read_text(file));
  return d.hex();
}

// Records what the page shows while it works: every distinct state of the status line and of the
// progress box, in order. Installed once per page.
const std::string prelude = e2e::page_prelude + R"JS(
const snap = () => ({
  msg: byId('launch-msg').textContent, cls: byId('launch-msg').className,
  box: shown('dl'), phase: byId('dl-phase').textContent, size: byId('dl-size').textContent,
  speed: byId('dl-speed').textContent, eta: byId('dl-eta').textContent, pct: byId('dl-pct').textContent,
  busy: byId('btn-join').classList.contains('busy'),
});
const watch = () => {
  window.__seen = [];
  if (window.__watching) return;
  window.__watching = true;
  const note = () => {
    const s = snap();
    const last = window.__seen[window.__seen.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(s)) window.__seen.push(s);
  };
  for (const id of ['launch-msg', 'dl', 'btn-join'])
    new MutationObserver(note).observe(byId(id), { childList: true, characterData: true, subtree: true, attributes: true });
};
)JS";

class JoinReal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::wait_until([] { return !core::client_process_running() && !core::game_process_running(); }, 10s))
        << "a client or game process already runs on this machine";
    ASSERT_EQ(make_world(world), 0);
    // The folder the first-run question offers is the one beside the program, and a signed-in
    // launcher that finds a client there prepares it. The test's program is a link of its own, so
    // the client it installs is seen by no other test's launcher and a clean start has none.
    std::error_code ec;
    fs::create_directories(program.parent_path());
    fs::create_hard_link(e2e::e2e_loopback_program(), program, ec);
    if (ec) fs::copy_file(e2e::e2e_loopback_program(), program);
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
    e2e::wait_until([] { return !core::client_process_running() && !core::game_process_running(); }, 15s);
    std::error_code ec;
    fs::remove_all(default_client, ec);
  }

  void serve() {
    server.emplace(loopback());
    storage.emplace(*server);
    storage->serve_folder(world);
  }
  static devservices::Server::Options loopback() {
    devservices::Server::Options o;
    o.port = e2e::e2e_loopback_port;
    return o;
  }
  std::string archive_path() const {
    for (const auto& e : fs::directory_iterator(world / "files")) return "/files/" + e.path().filename().string();
    return {};
  }

  // Presses Join (answering the first-run question when it shows) and waits for the status line's
  // last word: the game started, or an error. Answers what the page showed on the way.
  Json join(e2e::Shell& shell, std::chrono::seconds limit = 150s) {
    Json r = shell.run(prelude + R"JS(
      watch();
      byId('btn-join').click();
      done(true);)JS");
    EXPECT_EQ(r, true) << r.dump();
    Json state;
    const auto end = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    int refusals = 0;
    while (std::chrono::steady_clock::now() < end) {
      state = shell.run(prelude + R"JS(done({ question: shown('loc-first'), now: snap(), launched: t('launched') });)JS");
      // The driver of a loaded machine now and then answers a look with an error of its own; the
      // next look is asked for, and only a run of them ends the wait.
      if (state.is_object() && state.contains("error")) {
        if (++refusals == 5) {
          ADD_FAILURE() << "the page cannot be looked at: " << state.dump();
          break;
        }
        std::this_thread::sleep_for(500ms);
        continue;
      }
      refusals = 0;
      if (!state.is_object()) break;
      if (state["question"] == true && !answered) {
        shell.save_screenshot("join-real-first-run-question");
        shell.run(prelude + "byId('btn-first-ok').click(); done(true);");
        answered = true;
      }
      const Json& now = state["now"];
      if (now["box"] == true && now["phase"] == "DOWNLOADING GAME FILES" && !now["eta"].get<std::string>().empty() &&
          !shot_download) {
        shell.save_screenshot("join-real-install-progress");
        shot_download = true;
      }
      if (now["cls"] == "launch-msg err" || now["msg"] == state["launched"]) break;
      std::this_thread::sleep_for(200ms);
    }
    Json out = shell.run(prelude + "done({ seen: window.__seen, now: snap(), question: shown('loc-first') });");
    out["answered"] = answered;
    return out;
  }

  // After a failed Join: the error's text, and the button usable again once its short busy wait
  // has passed.
  void expect_error(e2e::Shell& shell, const Json& run, const std::string& native_text, const std::string& shot) {
    Json want = shell.run(prelude + "done(errText(arguments[0]));", Json::array({native_text}));
    EXPECT_EQ(run["now"]["msg"], want) << run.dump();
    EXPECT_EQ(run["now"]["cls"], "launch-msg err");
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
  bool shot_download = false;
};

// The modes of the client's own runs (its game processes left out), once `count` are recorded:
// the launch answers as soon as the client is started and the client records its run a moment
// later.
Json client_runs(const fs::path& client, std::size_t count) {
  Json modes = Json::array();
  e2e::wait_until([&] {
    modes = Json::array();
    for (const auto& rec : fake_client::runs(client))
      if (rec["mode"] != "game") modes.push_back(rec["mode"]);
    return modes.size() >= count;
  }, 20s);
  return modes;
}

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

// The folder the install chose, from the program itself.
fs::path installed_client(e2e::Shell& shell) {
  Json info = shell.run(e2e::page_prelude + "settle(mgx.invoke('client_info')).then(done);");
  if (!info["ok"].is_object() || !info["ok"]["path"].is_string()) return {};
  return fs::path(info["ok"]["path"].get<std::string>()).parent_path();
}

void end_cleanly(e2e::Shell& shell, const fs::path& client) {
  fake_client::stop_play(client);
  EXPECT_TRUE(e2e::wait_until([] { return !core::client_process_running() && !core::game_process_running(); }, 15s));
  // The guard notices the client's end within one of its checks (about 3 s); the program ends
  // only after that, so that no guard thread runs while it shuts down.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(e2e::page_faults(shell), Json::array());
  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value()) << "the program did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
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
  EXPECT_TRUE(shot_download);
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
  ASSERT_TRUE(e2e::wait_until([&] {
    auto keys = testsupport::read_text_or_empty(client / "fake-game-keys.txt");
    if (!keys.starts_with("window ")) return false;
    game_id = keys.substr(7, keys.find('\n') - 7);
    return true;
  }, 15s));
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
