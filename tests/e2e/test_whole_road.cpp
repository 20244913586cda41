// ctest-lock: loopback-28765 game-processes loopback-53682
// A player's whole road through the real program, with nothing stood in but the far ends: the
// loopback-built launcher against devservices (the chat service with its "Authorise" page pressed
// by the browser stand-in, the file storage serving a world of tools/demo/make_world, the game
// server's status) and the stand-in client of tools/fake_client. From an empty data folder: the
// sign-in card, signing in, the first Join (folder question, install, preparation, resource sync,
// launch), the branded game window that F8 never reaches, the game's end, a server restart's
// notice until the game is back, moving the client to another volume from the settings panel, a
// second Join that downloads nothing, and signing out. After each step the files on disk are
// checked and the window saved as a screenshot ("road-NN-...").
#include <sys/stat.h>

#include <iostream>
#include <sstream>

#include "devservices/storage.hpp"
#include "e2e/join_harness.hpp"
#include "platform/processes.hpp"
#include "support/client_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/x_client.hpp"

using e2e::Json;
using namespace std::chrono_literals;
using testsupport::WindowManager;
namespace fs = std::filesystem;

namespace {

constexpr int cache_files = 12;

const std::string& prelude = e2e::join_prelude;

// The permission bits of a file; -1 when it is missing.
int mode_of(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Files below `dir` that some piece of work left unfinished: the hidden temporary files of a
// whole-file write (".NAME.SUFFIX.tmp"), the client download's staging files, resource downloads
// still in progress.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".part") || name.ends_with(".mgxpart") || name.ends_with(".ver") ||
        name == "Marrowgate-client.zip")
      out.push_back(it->path().string());
  }
  return out;
}

// The key presses the stand-in game's window received, oldest first.
std::vector<std::string> presses(const fs::path& client) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::read_text_or_empty(client / "fake-game-keys.txt"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("press ")) out.push_back(line.substr(6));
  return out;
}

class WholeRoad : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::wait_until(e2e::no_client_or_game, 10s)) << "a client or game process already runs on this machine";
    ASSERT_EQ(e2e::make_world(world, cache_files), 0);
    e2e::link_program(program);
    ASSERT_FALSE(fs::exists(default_client));
    testsupport::write_text(conf, e2e::client_config(0));
    ASSERT_EQ(::setenv("MGX_FAKE_CLIENT_CONFIG", conf.c_str(), 1), 0);
    // The program waits 3 s for the game's return after a restart instead of 12 s.
    ASSERT_EQ(::setenv("MGX_E2E_RESTART_BACK_MS", "3000", 1), 0);
  }
  void TearDown() override {
    ::unsetenv("MGX_FAKE_CLIENT_CONFIG");
    ::unsetenv("MGX_E2E_RESTART_BACK_MS");
    for (const fs::path& c : {default_client, moved_client})
      if (!c.empty() && fs::exists(c)) fake_client::stop_play(c);
    e2e::wait_until(e2e::no_client_or_game, 15s);
    std::error_code ec;
    fs::remove_all(default_client, ec);
  }

  // Lets the stand-in client's next play run stay: the stop file that ended the last one goes.
  static void allow_play(const fs::path& client) {
    std::error_code ec;
    fs::remove(client / "fake-client.stop", ec);
    fs::remove(client / "fake-client.stop.game", ec);
  }

  // What the disk must hold after a step.
  struct Disk {
    bool settings = false;   // "settings.json" exists
    bool session = false;    // "session.json" exists, owner-only
    bool handoff = false;    // "handoff.json" exists, owner-only
    fs::path client{};       // the installed client's folder, named in the settings; none: no client
  };
  void expect_disk(const std::string& step, const Disk& want) {
    SCOPED_TRACE("on disk after: " + step);
    const fs::path data = env.app_dir();
    EXPECT_EQ(fs::is_regular_file(data / "settings.json"), want.settings);
    if (want.session) {
      EXPECT_EQ(mode_of(data / "session.json"), 0600);
    } else {
      EXPECT_FALSE(fs::exists(data / "session.json"));
    }
    if (want.handoff) {
      EXPECT_EQ(mode_of(data / "handoff.json"), 0600);
    } else {
      EXPECT_FALSE(fs::exists(data / "handoff.json"));
    }
    EXPECT_EQ(leftovers(data), std::vector<std::string>{});
    if (want.client.empty()) return;
    EXPECT_EQ(Json::parse(testsupport::read_text(data / "settings.json"))["client_dir"], want.client.string());
    EXPECT_TRUE(fs::is_regular_file(want.client / "Marrowgate.exe"));
    EXPECT_EQ(leftovers(want.client), std::vector<std::string>{});
    // The resource cache: every published file, each under the name of its own SHA-1.
    const fs::path cache = want.client / "data" / "server-cache";
    ASSERT_TRUE(fs::is_directory(cache));
    int cached = 0;
    for (const auto& e : fs::directory_iterator(cache)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ("cache_" + e2e::sha1_of(e.path()), name);
      EXPECT_TRUE(fs::exists(world / "sc" / name)) << name;
      ++cached;
    }
    EXPECT_EQ(cached, cache_files);
  }

  // The requests for each published cache file so far.
  std::map<std::string, std::size_t> cache_requests(const devservices::Server& server) const {
    std::map<std::string, std::size_t> out;
    for (const auto& e : fs::directory_iterator(world / "sc")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("cache_")) out[name] = server.request_count("/sc/" + name);
    }
    return out;
  }

  void shot(e2e::Shell& shell, const std::string& name) {
    EXPECT_GT(shell.save_screenshot(name).size(), 8u) << "screenshot " << name;
  }

  // The main window as the player brings it back from the task bar, or sends it there.
  void bring_back(e2e::Shell& shell) {
    EXPECT_EQ(shell.run(prelude + "mgx.invoke('e2e_window', {op: 'unminimize', label: 'main'}).then(() => done(true));"), true);
    EXPECT_TRUE(e2e::wait_until([&] { return !e2e::minimised(shell, main_id); }, 10s));
  }
  void send_down(e2e::Shell& shell) {
    EXPECT_EQ(shell.run(prelude + "mgx.invoke('e2e_window', {op: 'minimize', label: 'main'}).then(() => done(true));"), true);
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::minimised(shell, main_id); }, 10s));
  }
  // A minimised window draws no frames: the player looks at it from the task bar and leaves it
  // there again.
  void shot_from_task_bar(e2e::Shell& shell, const std::string& name) {
    bring_back(shell);
    shot(shell, name);
    send_down(shell);
  }

  // How long each step took, for the log.
  void lap(const std::string& step) {
    const auto now = std::chrono::steady_clock::now();
    std::cout << "[ STEP     ] " << step << ": " << std::chrono::duration<double>(now - m_lap).count() << " s\n" << std::flush;
    m_lap = now;
  }
  std::chrono::steady_clock::time_point m_lap = std::chrono::steady_clock::now();

  testsupport::IsolatedEnv env;
  fs::path world = env.root() / "world";
  fs::path conf = env.root() / "fake-client.conf";
  const fs::path program = env.root() / "program" / e2e::e2e_loopback_program().filename();
  const fs::path default_client = program.parent_path() / "client";
  fs::path moved_client;
  std::string main_id;
};

}  // namespace

TEST_F(WholeRoad, FromAnEmptyDataFolderToSignedOutAgain) {
  ASSERT_FALSE(fs::exists(env.app_dir()) && !fs::is_empty(env.app_dir())) << "the data folder starts empty";
  e2e::LoopbackServices services(env, false);
  devservices::Storage storage(services.server);
  storage.serve_folder(world);
  services.chat.set_consent_page(true);
  testsupport::ScopedEnv press("FAKE_BROWSER_MODE", "press");
  // The archive is sent slowly enough for the progress box to show its speed and time left.
  const std::string archive = e2e::world_archive_path(world);
  devservices::Fault paced;
  paced.pace_bytes = std::max<std::uint64_t>(fs::file_size(world / archive.substr(1)) / 60, 1);
  paced.pace = 50ms;
  services.server.add_fault(archive, paced);

  e2e::Shell shell(env, {}, program, WindowManager::openbox);
  ASSERT_TRUE(shell.ok()) << shell.error();
  ASSERT_TRUE(e2e::wait_until([&] { return !(main_id = e2e::main_window(shell)).empty(); }, 20s));

  {
    SCOPED_TRACE("1: the first start shows the sign-in card");
    Json first = shell.run(prelude + R"JS(
      page_ready().then(() => done({ views: [shown('view-login'), shown('view-home')], button: !byId('btn-login').disabled,
                                     misfits: misfits() }));)JS");
    EXPECT_EQ(first["views"], (Json{true, false})) << first.dump();
    EXPECT_EQ(first["button"], true);
    EXPECT_EQ(first["misfits"], Json::array());
    shot(shell, "road-01-signed-out");
    expect_disk("the first start", {});
    lap("1 the sign-in card");
  }

  {
    SCOPED_TRACE("2: signing in through the browser");
    Json in = shell.run(prelude + R"JS(
      byId('btn-login').click();
      (async () => {
        const out = { home: await until(() => shown('view-home'), 120000) };
        await until(() => byId('dot').className !== 'dot');
        // A first run asks at once where the game goes.
        out.question = await until(() => shown('loc-first'), 30000);
        out.name = byId('acc-name').textContent;
        out.status = byId('status-text').textContent;
        out.error = byId('login-err').textContent;
        out.user = (await mgx.invoke('get_session')).user;
        out.expected_status = t('status_online', { p: 3, m: 48 });
        done(out);
      })();)JS");
    EXPECT_EQ(in["home"], true) << in.dump();
    EXPECT_EQ(in["question"], true);
    EXPECT_EQ(in["name"], "Marrowgate Tester");
    EXPECT_EQ(in["status"], in["expected_status"]) << "the game server found through the file storage's endpoints";
    EXPECT_EQ(in["error"], "");
    EXPECT_EQ(in["user"]["id"], "80351110224678912");
    EXPECT_EQ(services.chat.issued_codes().size(), 1u);
    EXPECT_EQ(services.chat.refusals(), std::vector<std::string>{});
    const std::string browsed = testsupport::read_text_or_empty(env.root() / "browser.log");
    EXPECT_NE(browsed.find("127.0.0.1:53682"), std::string::npos) << "the browser came back to the listener: " << browsed;
    shot(shell, "road-02-signed-in");
    expect_disk("signing in", {.session = true});
    lap("2 signing in");
  }

  fs::path client;
  std::size_t archive_downloads = 0;
  {
    SCOPED_TRACE("3: the first Join");
    Json run = e2e::join(shell, "road-03");
    EXPECT_EQ(run["answered"], true) << "the first-run folder question was answered";
    EXPECT_EQ(run["question"], false);
    EXPECT_EQ(run["now"]["cls"], "launch-msg") << run.dump();
    EXPECT_EQ(run["progress_shot"], true) << "the download showed its speed and time left";
    EXPECT_EQ(run["now"]["msg"], shell.run(prelude + "done(t('launched'));"));
    client = e2e::installed_client(shell);
    ASSERT_EQ(client, default_client) << "the folder the question offered";
    EXPECT_EQ(e2e::client_runs(client, 2), (Json{"prepare", "play"}));
    archive_downloads = services.server.request_count(archive);
    EXPECT_GE(archive_downloads, 1u);
    EXPECT_TRUE(e2e::wait_until([] { return core::game_process_running(); }, 20s));
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::minimised(shell, main_id); }, 10s)) << "the launcher steps aside";
    EXPECT_EQ(shell.run(prelude + "until(() => !shown('dl'), 15000).then(done);"), true) << "the progress box goes once the work is done";
    shot_from_task_bar(shell, "road-03-joined");
    Json handoff = Json::parse(testsupport::read_text(env.app_dir() / "handoff.json"));
    EXPECT_EQ(handoff["discord_id"], "80351110224678912");
    EXPECT_EQ(handoff["server"], services.game.address());
    expect_disk("the first Join", {.settings = true, .session = true, .handoff = true, .client = client});
    lap("3 the first Join");
  }

  {
    SCOPED_TRACE("4: the game's window carries the product's name and F8 never reaches it");
    std::string game_id;
    ASSERT_TRUE(e2e::wait_until([&] { return !(game_id = e2e::game_window_id(client)).empty(); }, 20s));
    EXPECT_TRUE(e2e::wait_until([&] {
      return e2e::xprop(shell, "-id " + game_id + " _NET_WM_NAME").find("\"Marrowgate\"") != std::string::npos;
    }, 20s)) << e2e::xprop(shell, "-id " + game_id + " _NET_WM_NAME");
    testsupport::XClient x(shell.display());
    ASSERT_TRUE(x.ok());
    const testsupport::XWindow w = std::stoul(game_id, nullptr, 16);
    ASSERT_TRUE(x.focus(w));
    // F8 then "a": once "a" has arrived, whatever F8 did has arrived before it.
    std::vector<std::string> got;
    EXPECT_TRUE(e2e::wait_until([&] {
      const std::size_t before = presses(client).size();
      x.type("F8");
      x.type("a");
      e2e::wait_until([&] { return presses(client).size() > before && presses(client).back() == "a"; }, 3s);
      const auto now = presses(client);
      got.assign(now.begin() + static_cast<long>(std::min(before, now.size())), now.end());
      return got == std::vector<std::string>{"a"};
    }, 20s)) << testing::PrintToString(got);
    shot_from_task_bar(shell, "road-04-game-branded");
    lap("4 the guarded game window");
  }

  {
    SCOPED_TRACE("5: the game ends");
    fake_client::stop_play(client);
    EXPECT_TRUE(e2e::wait_until(e2e::no_client_or_game, 20s));
    allow_play(client);
    shot_from_task_bar(shell, "road-05-game-ended");
    expect_disk("the game's end", {.settings = true, .session = true, .handoff = true, .client = client});
    lap("5 the game's end");
  }

  {
    SCOPED_TRACE("6: a server restart: the notice until the game is back");
    testsupport::write_text(env.app_dir() / "restart.flag", "");
    Json veil = shell.run(prelude + R"JS(
      until(() => shown('restart-veil'), 30000).then((on) => done({
        on, covers: document.elementFromPoint(innerWidth / 2, innerHeight - 20).closest('#restart-veil') !== null,
        behind: [document.querySelector('.titlebar').inert, byId('view-home').inert] }));)JS");
    EXPECT_EQ(veil["on"], true) << veil.dump();
    EXPECT_EQ(veil["covers"], true);
    EXPECT_EQ(veil["behind"], (Json{true, true})) << "nothing behind the notice can be reached";
    EXPECT_TRUE(e2e::wait_until([&] { return !e2e::minimised(shell, main_id); }, 10s)) << "the window comes forward";
    shot(shell, "road-06-restart-veil");

    // The client comes back by itself after a restart: its play run, as the player's client starts it.
    auto back = platform::spawn({client / "Marrowgate.exe", {"-b3258", "+connect", services.game.address()}, client,
                                 {{"DISPLAY", shell.display()}}});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(e2e::wait_until([] { return core::game_process_running(); }, 20s));
    Json cleared = shell.run(prelude + "until(() => !shown('restart-veil'), 60000).then(done);");
    EXPECT_EQ(cleared, true);
    EXPECT_TRUE(e2e::wait_until([&] { return !fs::exists(env.app_dir() / "restart.flag"); }, 10s));
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::minimised(shell, main_id); }, 10s)) << "the window goes down again";
    shot_from_task_bar(shell, "road-06-veil-cleared");

    fake_client::stop_play(client);
    EXPECT_TRUE(back->wait().has_value());
    EXPECT_TRUE(e2e::wait_until(e2e::no_client_or_game, 20s));
    allow_play(client);
    expect_disk("the restart", {.settings = true, .session = true, .handoff = true, .client = client});
    lap("6 the restart notice");
  }

  // Another volume for the client: a tmpfs, when this machine has one apart from the test's folder.
  std::optional<testsupport::ShmDir> other_volume;
  if (fs::is_directory("/dev/shm")) {
    other_volume.emplace();
    if (testsupport::same_volume(env.root(), other_volume->path())) other_volume.reset();
  }
  if (!other_volume) {
    std::cout << "[ NOTE     ] no second volume on this machine: the client is not moved\n";
  } else {
    SCOPED_TRACE("7: moving the client to another volume from the settings panel");
    moved_client = other_volume->path();
    bring_back(shell);
    Json opened = shell.run(prelude + R"JS(
      byId('btn-settings').click();
      done(shown('panel-settings'));
      byId('btn-move').click();)JS");
    EXPECT_EQ(opened, true);
    std::string dialog;
    ASSERT_TRUE(e2e::wait_until([&] { return !(dialog = e2e::dialog_id(shell)).empty(); }, 20s))
        << e2e::command_output("DISPLAY=" + shell.display() + " xwininfo -root -children");
    std::this_thread::sleep_for(500ms);  // until the dialog has drawn itself
    {
      e2e::Keyboard keys(shell.display(), dialog);
      ASSERT_TRUE(keys.ok());
      // The location field takes a typed folder, as a player would type it.
      keys.press("l", {"Control_L"});
      keys.type(moved_client.string());
      keys.press("Return");
    }
    Json asked = shell.run(prelude + R"JS(
      until(() => shown('move-ask'), 30000).then((asked) => done({ asked, text: byId('move-ask-text').textContent }));)JS");
    ASSERT_EQ(asked["asked"], true) << asked.dump() << "\n" << shell.stderr_text();
    EXPECT_NE(asked["text"].get<std::string>().find(moved_client.string()), std::string::npos) << asked.dump();
    shot(shell, "road-07-move-question");
    Json moved = shell.run(prelude + R"JS(
      byId('btn-ask-ok').click();
      (async () => {
        const ended = await until(() => !byId('btn-join').classList.contains('busy') && !byId('btn-move').disabled &&
                                        byId('launch-msg').textContent !== t('move'), 120000);
        done({ ended, msg: byId('launch-msg').textContent, cls: byId('launch-msg').className, done_text: t('move_done'),
               home: shown('panel-home') });
      })();)JS");
    EXPECT_EQ(moved["ended"], true) << moved.dump();
    EXPECT_EQ(moved["msg"], moved["done_text"]) << moved.dump();
    EXPECT_EQ(moved["cls"], "launch-msg");
    EXPECT_EQ(moved["home"], true);
    EXPECT_EQ(e2e::installed_client(shell), moved_client);
    EXPECT_FALSE(fs::exists(default_client)) << "the old folder is gone";
    shot(shell, "road-07-moved");
    expect_disk("the move", {.settings = true, .session = true, .handoff = true, .client = moved_client});
    client = moved_client;
    lap("7 the move");
  }

  {
    SCOPED_TRACE("8: Join again: nothing to download, every resource file present");
    const auto cached_before = cache_requests(services.server);
    Json run = e2e::join(shell, "road-08");
    EXPECT_EQ(run["answered"], false) << "the folder question is asked once";
    EXPECT_EQ(run["now"]["cls"], "launch-msg") << run.dump();
    EXPECT_EQ(run["now"]["msg"], shell.run(prelude + "done(t('launched'));"));
    EXPECT_EQ(services.server.request_count(archive), archive_downloads) << "the installed client is kept";
    EXPECT_EQ(cache_requests(services.server), cached_before) << "no resource file is fetched again";
    EXPECT_EQ(e2e::client_runs(client, 5), (Json{"prepare", "play", "play", "prepare", "play"}));
    EXPECT_TRUE(e2e::wait_until([] { return core::game_process_running(); }, 20s));
    EXPECT_EQ(shell.run(prelude + "until(() => !shown('dl'), 15000).then(done);"), true) << "the progress box goes once the work is done";
    shot_from_task_bar(shell, "road-08-joined-again");
    expect_disk("the second Join", {.settings = true, .session = true, .handoff = true, .client = client});
    fake_client::stop_play(client);
    EXPECT_TRUE(e2e::wait_until(e2e::no_client_or_game, 20s));
    // The guard notices the client's end within one of its checks (about 3 s); the program ends
    // only after that, so that no guard thread runs while it shuts down.
    std::this_thread::sleep_for(4s);
    lap("8 the second Join");
  }

  {
    SCOPED_TRACE("9: signing out");
    bring_back(shell);
    Json out = shell.run(prelude + R"JS(
      byId('btn-logout').click();
      until(() => shown('view-login')).then(async (left) => done({ left, session: (await mgx.invoke('get_session')).user }));)JS");
    EXPECT_EQ(out["left"], true) << out.dump();
    EXPECT_EQ(out["session"], nullptr);
    shot(shell, "road-09-signed-out");
    // Neither file that held the token stays: the client reads the hand-off whenever it starts.
    expect_disk("signing out", {.settings = true, .client = client});
    lap("9 signing out");
  }
  e2e::expect_clean_end(shell);
}
