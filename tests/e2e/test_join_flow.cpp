// The Join button in the real program. The commands that the program does not have yet (the folder
// location, the preparation, the resource sync, the launch), and the client check and install
// whose replies each case chooses, are stood in for at the page's end of the command transport;
// the page's own script, its timers and the event path are the real ones.
#include "e2e/page_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string prelude = e2e::page_prelude + e2e::stub_prelude + e2e::signed_in_page + R"JS(
// The status line's texts as they change with the busy state of Join at that moment, Join's busy
// state as it changes, and the progress box as it shows and hides, each with the moment it was
// seen (performance.now(): the clock of the page's timers). The observers run right after the step
// of the page that made the change, before any timer can, so the last line's busy state is the one
// the Join handler ended with. Installed once per page; each call starts the records afresh.
const watch_line = () => {
  window.__lines = [];
  window.__busy = [];
  window.__box = [];
  if (window.__watching) return;
  window.__watching = true;
  const line = byId('launch-msg');
  new MutationObserver(() => window.__lines.push([line.textContent, line.className, byId('btn-join').classList.contains('busy'), performance.now()]))
    .observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
  new MutationObserver(() => window.__busy.push([byId('btn-join').classList.contains('busy'), performance.now()]))
    .observe(byId('btn-join'), { attributes: true, attributeFilter: ['class'] });
  new MutationObserver(() => window.__box.push([shown('dl'), performance.now()])).observe(byId('dl'), { attributes: true });
};
const current = { dir: '/home/tamar/.local/share/Marrowgate/client', installed: true, chosen: true, free: 64424509440, needed: 25769803776 };
const launched = { pid: 4242, client: '/home/tamar/.local/share/Marrowgate/client/Marrowgate.exe', args: ['-b3258', '+connect', '127.0.0.1:30121'] };
const up_to_date = { needed: false, size: 1610612736, version: '1.4.0', managed: true };
// Every command of the Join road answering at once, the client current.
const stub_road = () => {
  stub('client_location', current);
  stub('check_client', up_to_date);
  stub('client_info', { installed: true, path: launched.client, managed: true, version: '1.3.9' });
  stub('install_client', launched.client);
  stub('prepare_game', null);
  stub('sync_server_files', 0);
  stub('launch_game', launched);
};
const join_commands = ['client_location', 'check_client', 'client_info', 'install_client', 'prepare_game', 'sync_server_files', 'launch_game'];
const road = () => window.__calls.filter((c) => join_commands.includes(c.cmd)).map((c) => c.cmd);
const busy = () => byId('btn-join').classList.contains('busy');
// Waits for the end of the Join that is running (watch_line() called before it started): the busy
// state it ended with, and how long after the last answer of its road Join stayed busy. That answer
// came before the handler's end, which starts the busy state's own wait, so `busy_for` is at least
// that wait however late the test looks.
const join_ended = async () => {
  await until(() => !joining, 20000);
  const last = window.__lines[window.__lines.length - 1];
  await until(() => !busy(), 5000);
  const cleared = window.__busy.filter(([on]) => !on).map(([, at]) => at).pop();
  const answered = Math.max(...join_commands.map((c) => window.__answeredAt[c] || -Infinity));
  return { busy_at_end: last ? last[2] : null, busy_for: cleared === undefined ? null : Math.floor(cleared - answered) };
};
)JS";

using e2e::expect_clean_end;

void write_settings(const testsupport::IsolatedEnv& env, const std::string& json) {
  testsupport::write_text(env.app_dir() / "settings.json", json);
}

// Whether a wait measured in the page (milliseconds) lasted `ms`: a page timer never fires early, the
// two moments are each rounded to the millisecond, so two of it may be lost in the measuring.
bool lasted(const Json& measured, int ms) { return measured.is_number() && measured.get<double>() >= ms - 2; }

// The texts of the status line in order, repeats of the same text left out.
Json texts(const Json& lines) {
  Json out = Json::array();
  for (const auto& l : lines)
    if (out.empty() || out.back() != l[0]) out.push_back(l[0]);
  return out;
}

}  // namespace

TEST(JoinFlow, TheClientCurrentJoinChecksPreparesAndLaunches) {
  testsupport::IsolatedEnv env;
  write_settings(env, R"({"language": "en"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      window.__calls.length = 0;
      stub_road();
      stub('prepare_game', held('prepare_game'));
      watch_line();
      byId('btn-join').click();
      const out = { first: [byId('launch-msg').textContent, busy()] };
      await until(() => waiting('prepare_game') === 1, 5000);
      out.preparing = [byId('launch-msg').textContent, busy()];
      // Presses while it runs change nothing (the busy button also takes no pointer).
      byId('btn-join').click();
      byId('btn-join').click();
      out.pointer = getComputedStyle(byId('btn-join')).pointerEvents;
      release('prepare_game', null);
      out.end = await join_ended();
      out.lines = window.__lines;
      out.road = road();
      out.launch_args = calls('launch_game').map((c) => c.args);
      await sleep(2000);
      out.still_open = true;
      done(out);
    })();)JS");
  EXPECT_EQ(r["first"], (Json{"CHECKING FOR UPDATES…", false})) << r.dump();
  EXPECT_EQ(r["preparing"], (Json{"CHECKING GTA V FILES", true}));
  EXPECT_EQ(r["pointer"], "none");
  EXPECT_EQ(texts(r["lines"]),
            (Json{"CHECKING FOR UPDATES…", "CHECKING GTA V FILES", "STARTING CLIENT…", "CLIENT STARTED. HAVE A GOOD ONE."}));
  for (const auto& l : r["lines"]) EXPECT_EQ(l[1], "launch-msg") << l;
  EXPECT_EQ(r["end"]["busy_at_end"], true);
  EXPECT_TRUE(lasted(r["end"]["busy_for"], 1200)) << "busy clears 1.2 s after the handler ends: " << r["end"];
  EXPECT_EQ(r["road"], (Json{"client_location", "check_client", "prepare_game", "sync_server_files", "launch_game"}));
  EXPECT_EQ(r["launch_args"], (Json{Json::object()}));
  EXPECT_EQ(r["still_open"], true) << "close_on_join is off";
  expect_clean_end(shell);
}

TEST(JoinFlow, AnInstallShowsItsSizeAndProgressAndTheFirstRunText) {
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "update" : "first install");
    testsupport::IsolatedEnv env;
    write_settings(env, R"({"language": "en"})");
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();
    Json r = shell.run(prelude + R"JS(
      (async () => {
        await page_ready();
        await startup_done();
        as_signed_in();
        window.__calls.length = 0;
        stub_road();
        stub('check_client', { needed: true, size: 1610612736, version: '1.4.0', managed: true });
        stub('client_info', { installed: arguments[0], path: arguments[0] ? launched.client : null, managed: arguments[0], version: arguments[0] ? '1.3.9' : null });
        stub('install_client', held('install_client'));
        watch_line();
        let seen = 0;
        await mgx.listen('client-progress', () => { seen += 1; });
        byId('btn-join').click();
        await until(() => waiting('install_client') === 1, 5000);
        const out = { installing: [byId('launch-msg').textContent, busy()] };
        // The install's own events, as install_client sends them.
        const events = [
          { phase: 'check', done: 0, total: 0, speed: 0, eta: 0 },
          { phase: 'download', done: 536870912, total: 1610612736, speed: 8388608, eta: 128 },
          { phase: 'download', done: 1610612736, total: 1610612736, speed: 0, eta: 0 },
          { phase: 'verify', done: 0, total: 1610612736, speed: 0, eta: 0 },
          { phase: 'extract', done: 900000000, total: 1800000000, speed: 0, eta: 0 },
          { phase: 'done', done: 1610612736, total: 1610612736, speed: 0, eta: 0 },
        ];
        // One at a time: each emit starts a thread of its own, and two of them may deliver in either
        // order, where the install sends its events in order from one.
        for (const e of events) {
          const n = seen;
          await emit('client-progress', e);
          await until(() => seen > n, 10000);
        }
        out.box = [shown('dl'), byId('dl-phase').textContent, byId('dl-pct').textContent];
        const settingsCalls = calls('get_settings').length;
        release('install_client', launched.client);
        const end = await join_ended();
        out.get_settings_after = calls('get_settings').length - settingsCalls;
        out.box_hidden_later = await until(() => !shown('dl'), 6000);
        const hidden = window.__box.filter(([on]) => !on).map(([, at]) => at);
        // The box's wait starts once the install has answered (and the settings were read again).
        out.box_hidden_after = hidden.length === 1 ? Math.floor(hidden[0] - window.__answeredAt.install_client) : hidden;
        out.lines = window.__lines;
        out.road = road();
        out.end = end;
        done(out);
      })();)JS",
                       Json::array({present}));
    EXPECT_EQ(r["installing"], (Json{present ? "UPDATE · 1.50 GB" : "DOWNLOAD · 1.50 GB", true})) << r.dump();
    EXPECT_EQ(r["box"], (Json{true, "READY", "100%"}));
    EXPECT_EQ(r["get_settings_after"], 1) << "the install may have moved the client: the settings are read again";
    EXPECT_EQ(texts(r["lines"]),
              (Json{"CHECKING FOR UPDATES…", present ? "UPDATE · 1.50 GB" : "DOWNLOAD · 1.50 GB", "READY", "CHECKING GTA V FILES",
                    "FIRST RUN: GAME FILES ARE DOWNLOADING, PLEASE WAIT…", "CLIENT STARTED. HAVE A GOOD ONE."}));
    EXPECT_EQ(r["box_hidden_later"], true);
    EXPECT_TRUE(lasted(r["box_hidden_after"], 2500)) << "the box stays 2.5 s after the install: " << r["box_hidden_after"];
    EXPECT_EQ(r["road"], (Json{"client_location", "check_client", "client_info", "install_client", "prepare_game",
                               "sync_server_files", "launch_game"}));
    EXPECT_EQ(r["end"]["busy_at_end"], true);
    expect_clean_end(shell);
  }
}

// One program per language: the table run twice in one test outlasts the test's time limit on a
// loaded machine.
class JoinFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(JoinFailure, EndsTheJoinWithItsText) {
  {
    const char* lang = GetParam();
    const bool en = std::string(lang) == "en";
    testsupport::IsolatedEnv env;
    write_settings(env, std::string(R"({"language": ")") + lang + "\"}");
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();
    struct Case {
      const char* command;
      const char* error;
      const char* en;
      const char* ka;
      Json road;
    } cases[] = {
        {"client_location", "Command client_location not found", "ERROR: COMMAND CLIENT_LOCATION NOT FOUND",
         "ᲨᲔᲪᲓᲝᲛᲐ: Command client_location not found", {"client_location"}},
        {"check_client", "download_failed: manifest: Timeout was reached", "DOWNLOAD FAILED — CHECK YOUR CONNECTION",
         "ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ ᲕᲔᲠ ᲛᲝᲮᲔᲠᲮᲓᲐ — ᲨᲔᲐᲛᲝᲬᲛᲔᲗ ᲙᲐᲕᲨᲘᲠᲘ", {"client_location", "check_client"}},
        {"install_client", "disk_full: 8", "NOT ENOUGH DISK SPACE (~8 GB NEEDED)",
         "ᲓᲘᲡᲙᲖᲔ ᲐᲠ ᲐᲠᲘᲡ ᲡᲐᲙᲛᲐᲠᲘᲡᲘ ᲐᲓᲒᲘᲚᲘ (ᲡᲐᲭᲘᲠᲝᲐ ~8 GB)",
         {"client_location", "check_client", "client_info", "install_client"}},
        {"prepare_game", "prepare_failed: Some(5)", "COULD NOT PREPARE GTA V FILES — CHECK THE GTA V FOLDER IN SETTINGS",
         "GTA V-ᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲛᲝᲛᲖᲐᲓᲔᲑᲐ ᲕᲔᲠ ᲛᲝᲮᲔᲠᲮᲓᲐ — ᲨᲔᲐᲛᲝᲬᲛᲔᲗ GTA V-ᲘᲡ ᲡᲐᲥᲐᲦᲐᲚᲓᲔ ᲞᲐᲠᲐᲛᲔᲢᲠᲔᲑᲨᲘ",
         {"client_location", "check_client", "prepare_game"}},
        {"prepare_game", "prepare_cancelled", "GTA V FILE UPDATE WAS CANCELLED", "GTA V-ᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲒᲐᲜᲐᲮᲚᲔᲑᲐ ᲒᲐᲣᲥᲛᲓᲐ",
         {"client_location", "check_client", "prepare_game"}},
        {"sync_server_files", "disk_full: 3", "NOT ENOUGH DISK SPACE (~3 GB NEEDED)",
         "ᲓᲘᲡᲙᲖᲔ ᲐᲠ ᲐᲠᲘᲡ ᲡᲐᲙᲛᲐᲠᲘᲡᲘ ᲐᲓᲒᲘᲚᲘ (ᲡᲐᲭᲘᲠᲝᲐ ~3 GB)", {"client_location", "check_client", "prepare_game", "sync_server_files"}},
        {"launch_game", "client_missing: /home/tamar/client/Marrowgate.exe", "CLIENT NOT FOUND — SET IT IN SETTINGS",
         "ᲙᲚᲘᲔᲜᲢᲘ ᲕᲔᲠ ᲛᲝᲘᲫᲔᲑᲜᲐ — ᲛᲘᲣᲗᲘᲗᲔᲗ ᲞᲐᲠᲐᲛᲔᲢᲠᲔᲑᲨᲘ",
         {"client_location", "check_client", "prepare_game", "sync_server_files", "launch_game"}},
        {"launch_game", "not_logged_in", "SIGN IN WITH DISCORD FIRST", "ᲯᲔᲠ ᲨᲔᲓᲘᲗ DISCORD-ᲘᲗ",
         {"client_location", "check_client", "prepare_game", "sync_server_files", "launch_game"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      Json r = shell.run(prelude + R"JS(
        (async () => {
          await page_ready();
          await startup_done();
          if (!window.__online) {
            await show_online_home();
            window.__online = true;
          } else {
            as_signed_in();
          }
          window.__calls.length = 0;
          stub_road();
          if (arguments[0] === 'install_client') stub('check_client', { needed: true, size: 1610612736, version: '1.4.0', managed: true });
          stub(arguments[0], refusal(arguments[1]));
          watch_line();
          byId('btn-join').click();
          const end = await join_ended();
          done({ line: [byId('launch-msg').textContent, byId('launch-msg').className], road: road(), end,
                 installing: installing !== null, preparing: preparing !== null });
        })();)JS",
                         Json::array({c.command, c.error}));
      EXPECT_EQ(r["line"], (Json{en ? c.en : c.ka, "launch-msg err"})) << r.dump();
      EXPECT_EQ(r["road"], c.road);
      EXPECT_EQ(r["installing"], false);
      EXPECT_EQ(r["preparing"], false);
      // Join turns busy once the client is in place; from then on, busy ends 1.2 s after the failure.
      const bool reached_busy = std::find(c.road.begin(), c.road.end(), "prepare_game") != c.road.end();
      EXPECT_EQ(r["end"]["busy_at_end"], reached_busy);
      if (reached_busy) {
        EXPECT_TRUE(lasted(r["end"]["busy_for"], 1200)) << r["end"];
      }
      // The longest of them as the player sees it.
      if (std::string(c.error) == "prepare_failed: Some(5)") {
        EXPECT_GT(shell.save_screenshot(std::string("join-error-") + lang).size(), 8u);
      }
    }
    expect_clean_end(shell);
  }
}

INSTANTIATE_TEST_SUITE_P(JoinFlow, JoinFailure, ::testing::Values("en", "ka"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(JoinFlow, OneJoinAtATimeAndRunningWorkIsJoinedNotRepeated) {
  testsupport::IsolatedEnv env;
  write_settings(env, R"({"language": "en"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      window.__calls.length = 0;
      watch_line();
      const out = {};

      // Two presses while the folder question is still being asked, before Join turns busy: one Join.
      stub_road();
      stub('client_location', held('client_location'));
      byId('btn-join').click();
      byId('btn-join').click();
      await sleep(300);
      release('client_location', current);
      await join_ended();
      out.double_press = road();
      stub('client_location', current);

      // A client check running in the background (Join is not busy yet): Join waits for that same
      // check and the install that follows it.
      window.__calls.length = 0;
      stub('check_client', held('check_client'));
      stub('client_info', { installed: false, path: null, managed: false, version: null });
      stub('install_client', held('install_client'));
      const background = ensureClient();
      out.same_promise = ensureClient() === background;
      await until(() => waiting('check_client') === 1, 5000);
      byId('btn-join').click();
      await sleep(300);
      release('check_client', { needed: true, size: 1610612736, version: '1.4.0', managed: true });
      await until(() => waiting('install_client') === 1, 5000);
      release('install_client', launched.client);
      out.background_answer = await background;
      await join_ended();
      out.shared_install = road();

      // A preparation running: Join waits for it too.
      window.__calls.length = 0;
      stub('check_client', up_to_date);
      stub('prepare_game', held('prepare_game'));
      const prep = prepareGame();
      out.same_prep = prepareGame() === prep;
      await until(() => waiting('prepare_game') === 1, 5000);
      byId('btn-join').click();
      await sleep(300);
      release('prepare_game', null);
      await prep;
      await join_ended();
      out.shared_prepare = road();
      out.last_line = byId('launch-msg').textContent;
      done(out);
    })();)JS");
  EXPECT_EQ(r["double_press"], (Json{"client_location", "check_client", "prepare_game", "sync_server_files", "launch_game"}))
      << r.dump();
  EXPECT_EQ(r["same_promise"], true);
  EXPECT_EQ(r["background_answer"], true);
  EXPECT_EQ(r["shared_install"], (Json{"check_client", "client_location", "client_info", "install_client", "prepare_game",
                                       "sync_server_files", "launch_game"}));
  EXPECT_EQ(r["same_prep"], true);
  EXPECT_EQ(r["shared_prepare"], (Json{"prepare_game", "client_location", "check_client", "sync_server_files", "launch_game"}));
  EXPECT_EQ(r["last_line"], "CLIENT STARTED. HAVE A GOOD ONE.");
  expect_clean_end(shell);
}

TEST(JoinFlow, CloseOnJoinClosesTheWindowAfterTheLaunch) {
  testsupport::IsolatedEnv env;
  write_settings(env, R"({"language": "en", "close_on_join": true})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      window.__calls.length = 0;
      stub_road();
      // The window's close request is noted and held until the test has this script's answer
      // (a closed window answers no script).
      const proto = UserMessageHandler.prototype;
      const inner = proto.postMessage;
      proto.postMessage = function (text) {
        let msg = null;
        try { msg = JSON.parse(text); } catch (e) { msg = null; }
        if (msg && msg.op === 'window.close' && !window.__close) {
          const asked = performance.now();
          window.__close = () => inner.call(this, text);
          done({ line: byId('launch-msg').textContent, close_after: Math.floor(asked - window.__answeredAt.launch_game) });
          return new Promise(() => {});
        }
        return inner.call(this, text);
      };
      byId('btn-join').click();
    })();)JS");
  EXPECT_EQ(r["line"], "CLIENT STARTED. HAVE A GOOD ONE.") << r.dump();
  EXPECT_TRUE(lasted(r["close_after"], 1500)) << "the window closes 1.5 s after the launch, not before: " << r.dump();
  // Let the held request go: the window closes and with it the program. This script's own answer
  // may be lost with the window.
  (void)shell.run("setTimeout(() => window.__close(), 200); done(true);");
  const fs::path rc = env.root() / "e2e" / "rc.txt";
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(rc) && fs::file_size(rc) > 0; }, 30s)) << shell.stderr_text();
  EXPECT_EQ(testsupport::read_text(rc), "0\n") << shell.stderr_text();
  EXPECT_EQ(e2e::console_faults(shell), std::vector<std::string>{});
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

// The background update's guards, each of which keeps it from doing harm: no install under a
// running game, none beside an install, preparation or Join already running, none into a folder
// the player has not confirmed, no sync while signed out. Each case arranges the page and the
// stood-in replies, runs the update once and lists the commands it called.
TEST(BackgroundUpdate, EachGuardDecidesWhichCommandsRun) {
  testsupport::IsolatedEnv env;
  write_settings(env, R"({"language": "en"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const Json up_to = {"game_running", "check_launcher_update", "client_location"};
  auto then = [&](std::initializer_list<const char*> more) {
    Json out = up_to;
    for (const char* m : more) out.push_back(m);
    return out;
  };
  struct Case {
    const char* what;
    const char* arrange;  // what the script sets up before the run (see below)
    Json location;        // the folder's location as client_location answers it
    bool signed_in;
    Json called;
  } cases[] = {
      {"the game runs", "game", {{"installed", true}, {"chosen", true}}, true, Json{"game_running"}},
      {"an install runs", "installing", {{"installed", true}, {"chosen", true}}, true, Json{"game_running"}},
      {"a preparation runs", "preparing", {{"installed", true}, {"chosen", true}}, true, Json{"game_running"}},
      {"Join is busy", "busy", {{"installed", true}, {"chosen", true}}, true, Json{"game_running"}},
      {"no client and no folder chosen", "", {{"installed", false}, {"chosen", false}}, true, up_to},
      {"a folder chosen, signed out", "", {{"installed", false}, {"chosen", true}}, false, then({"check_client"})},
      {"a client installed, signed out", "", {{"installed", true}, {"chosen", false}}, false, then({"check_client"})},
      {"a client installed, signed in", "", {{"installed", true}, {"chosen", false}}, true,
       then({"check_client", "sync_server_files"})},
      {"an update published, signed in", "update", {{"installed", true}, {"chosen", true}}, true,
       then({"check_client", "client_info", "install_client", "get_settings", "sync_server_files"})},
  };
  ASSERT_EQ(shell.run(prelude + "(async () => { await page_ready(); await startup_done(); done(true); })();"), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json location = c.location;
    location["dir"] = "/home/tamar/.local/share/Marrowgate/client";
    location["free"] = 64424509440;
    location["needed"] = 25769803776;
    Json r = shell.run(prelude + R"JS(
      (async () => {
        const [arrange, location, signed_in] = arguments;
        await until(() => !busy() && !joining && !installing && !preparing, 10000);
        if (signed_in) as_signed_in(); else session = null;
        stub_road();
        stub('client_location', location);
        stub('game_running', arrange === 'game');
        stub('check_launcher_update', { available: false, current: '0.2.1', version: '', size: 0 });
        if (arrange === 'update') stub('check_client', { needed: true, size: 1610612736, version: '1.4.0', managed: true });
        // Work already running, held until the run is over.
        let running = null;
        if (arrange === 'installing') {
          stub('check_client', held('check_client'));
          running = ensureClient();
          await until(() => waiting('check_client') === 1, 5000);
        } else if (arrange === 'preparing') {
          stub('prepare_game', held('prepare_game'));
          running = prepareGame();
          await until(() => waiting('prepare_game') === 1, 5000);
        } else if (arrange === 'busy') {
          byId('btn-join').classList.add('busy');
        }
        const from = window.__calls.length;
        let called = null;
        const run = backgroundUpdate().then(() => {
          called = window.__calls.slice(from).map((c) => c.cmd).filter((c) => c !== 'server_status');
        });
        // The work already running is let go once the update has ended, or after a while: an
        // update that waits for it has not skipped its run.
        await until(() => called !== null, 3000);
        if (arrange === 'installing') release('check_client', up_to_date);
        if (arrange === 'preparing') release('prepare_game', null);
        if (arrange === 'busy') byId('btn-join').classList.remove('busy');
        await run;
        if (running) await running;
        done({ called });
      })();)JS",
                       Json::array({c.arrange, location, c.signed_in}));
    EXPECT_EQ(r["called"], c.called) << r.dump();
  }
  expect_clean_end(shell);
}
