// The home panel's figures, error texts, progress box and restart notice in the real program:
// events come from a thread of the program through the real event path.
#include "e2e/page_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string prelude = e2e::page_prelude + e2e::stub_prelude + e2e::signed_in_page;

using e2e::expect_clean_end;

void write_language(const testsupport::IsolatedEnv& env, const std::string& lang) {
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": ")" + lang + "\"}");
}

// Texts that must never reach the screen from a faulty figure.
bool looks_broken(const std::string& s) {
  for (const char* word : {"NaN", "NAN", "undefined", "UNDEFINED", "null", "NULL", "Infinity", "INFINITY", "[object"})
    if (s.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(PageFigures, SizesAndTimesReadAsTextForAnyInput) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const double gib = 1073741824.0;
  struct Case {
    Json in;
    const char* bytes;
    const char* time;
  } cases[] = {
      {0, "0 KB", ""},
      {1, "0 KB", "1s"},
      {59, "0 KB", "59s"},
      {60, "0 KB", "1:00"},
      {61, "0 KB", "1:01"},
      {511, "0 KB", "8:31"},
      {512, "1 KB", "8:32"},
      {1023, "1 KB", "17:03"},
      {1024, "1 KB", "17:04"},
      {3599, "4 KB", "59:59"},
      {3600, "4 KB", "60:00"},
      {86400, "84 KB", "1440:00"},
      {90061, "88 KB", "1501:01"},
      {1048575, "1024 KB", "17476:15"},
      {1048576, "1.0 MB", "17476:16"},
      {104857599, "100.0 MB", "1747626:39"},
      {104857600, "100 MB", "1747626:40"},
      {1.5 * gib, "1.50 GB", "26843545:36"},
      {9007199254740992.0, "8388608.00 GB", "150119987579016:32"},  // 2^53
      {18446744073709551615ull, "17179869184.00 GB", "307445734561825860:16"},  // the largest 64-bit figure
      {0.5, "0 KB", ""},
      {59.9, "0 KB", "59s"},
      {-1, "0 KB", ""},
      {-3000000000.0, "0 KB", ""},
      {nullptr, "0 KB", ""},
      {"1024", "0 KB", ""},
      {Json::object(), "0 KB", ""},
      {true, "0 KB", ""},
  };
  Json inputs = Json::array();
  for (const auto& c : cases) inputs.push_back(c.in);
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      // JSON has no NaN, infinities or undefined: those are made here, after the table's inputs.
      const inputs = arguments[0].concat([NaN, Infinity, -Infinity, undefined]);
      done(inputs.map((v) => [fmtBytes(v), fmtTime(v)]));
    })();)JS",
                     Json::array({inputs}));
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), std::size(cases) + 4);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r[i][0], cases[i].bytes) << "fmtBytes " << cases[i].in;
    EXPECT_EQ(r[i][1], cases[i].time) << "fmtTime " << cases[i].in;
  }
  for (std::size_t i = std::size(cases); i < r.size(); ++i) EXPECT_EQ(r[i], (Json{"0 KB", ""})) << "not finite #" << i;
  expect_clean_end(shell);
}

TEST(PageErrorTexts, EveryErrorACommandCanAnswerMapsByItsRule) {
  testsupport::IsolatedEnv env;
  write_language(env, "en");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The error texts of the program's commands and of those still to come, each with the text key
  // its rule gives (the first rule whose word the text contains); "" for the generic text.
  struct Case {
    std::string error;
    const char* key;
    const char* g = nullptr;  // the GiB figure of the disk text
  } cases[] = {
      // set_client_dir, save_settings
      {"folder_error: not an absolute path", "err_folder"},
      {"folder_error: already installed, use Move", "err_folder"},
      {"folder_error: Permission denied (os error 13)", "err_folder"},
      {"Read-only file system (os error 30)", ""},
      // discord_login
      {"discord_client_id_missing", "err_discord_client_id_missing"},
      {"loopback_bind_failed: Address already in use (os error 98)", "err_loopback"},
      {"oauth_timeout", "err_oauth_timeout"},
      {"oauth_error: access_denied", "err_login_cancel"},
      {"oauth_error: invalid_scope", ""},
      {"oauth_state_mismatch", ""},
      {"oauth_no_code", ""},
      {"token_exchange_failed: HTTP status client error (401 Unauthorized) for url (https://discord.com/api/v10/oauth2/token)", ""},
      {"HTTP status client error (401 Unauthorized) for url (https://discord.com/api/v10/users/@me)", ""},
      {"error decoding response body: missing field `id` at line 1 column 2", ""},
      {"Couldn't connect to server", ""},
      // check_client, install_client
      {"download_failed: manifest: HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:9/client/manifest.json)",
       "err_download"},
      {"download_failed: manifest: Timeout was reached", "err_download"},
      {"install_failed: Permission denied (os error 13)", "err_extract"},
      {"disk_full: 8", "err_disk_full", "8"},
      {"disk_full: 15", "err_disk_full", "15"},
      {"download_failed: Operation timed out after 60000 milliseconds with 0 bytes received", "err_download"},
      {"download_failed: body ended early: 100 of 200 bytes", "err_download"},
      {"download_failed: checksum mismatch, try again", "err_download"},
      {"Invalid argument (os error 22)", ""},
      {"extract_failed: Not a zip archive", "err_extract"},
      {"extract_failed: /home/p/.local/share/Marrowgate/client/data/a.rpf: Permission denied (os error 13)", "err_extract"},
      {"extract_failed: Marrowgate.exe missing", "err_extract"},
      {"blocking job abandoned", ""},
      // the dispatcher and the shell
      {"Command launch_game not found", ""},
      {"Command client_location not found", ""},
      {"invalid args `dir` for command `set_client_dir`: invalid type: integer `7`, expected a string", ""},
      {"invalid args `dest` for command `move_client`: missing required key dest", ""},
      {"invalid call: the command name is missing", ""},
      {"command ended without a reply", ""},
      // prepare_game
      {"client_not_found", "err_client_not_found"},
      {"spawn_failed: No such file or directory (os error 2)", ""},
      {"No child processes (os error 10)", ""},
      {"prepare_cancelled", "err_prepare_cancel"},
      {"prepare_failed: Some(5)", "err_prepare"},
      {"prepare_failed: Some(-1073741819)", "err_prepare"},
      // sync_server_files
      {"disk_full: 3", "err_disk_full", "3"},
      // launch_game
      {"not_logged_in", "err_not_logged_in"},
      {"client_missing: /home/p/.local/share/Marrowgate/client/Marrowgate.exe", "err_client_not_found"},
      {"spawn_failed: Permission denied (os error 13)", ""},
      // move_client
      {"move_game_running", "err_move_game_running"},
      {"folder_error: the new folder is inside the old one", "err_folder"},
      {"folder_not_empty", "err_folder_not_empty"},
      {"disk_full: 1", "err_disk_full", "1"},
      {"move_failed: Permission denied (os error 13)", "err_move"},
      {"move_failed: data/server-cache/cache_0a: No space left on device (os error 28)", "err_move"},
      {"move_failed: size mismatch data/x.rpf", "err_move"},
      // install_launcher_update (its failures stay quiet on the page, but the rule still decides)
      {"game_running", ""},
      {"download_failed: launcher manifest", "err_download"},
      {"download_failed: HTTP status client error (404 Not Found) for url (https://files.marrowgate.ge/u/Setup.exe)", "err_download"},
      {"download_failed: launcher checksum mismatch", "err_download"},
      // the digits of the disk text: the first "disk_full: " decides, "?" when no digit follows
      {"disk_full", "err_disk_full", "?"},
      {"disk_full: about 7", "err_disk_full", "?"},
      {"disk_full:12", "err_disk_full", "?"},
      {"disk_full: 12; disk_full: 40", "err_disk_full", "12"},
  };
  Json table = Json::array();
  for (const auto& c : cases) table.push_back(Json{c.error, c.key, c.g ? Json(c.g) : Json(nullptr)});
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      const out = [];
      for (const [error, key, g] of arguments[0]) {
        const expected = key === '' ? t('err_generic', { e: error.slice(0, 120) }) : t(key, g === null ? undefined : { g });
        out.push([errText(error), expected]);
      }
      done(out);
    })();)JS",
                     Json::array({table}));
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r[i][0], r[i][1]) << cases[i].error;
  // A few as the player reads them.
  auto shown_for = [&](const std::string& error) {
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (cases[i].error == error) return r[i][0];
    return Json("not in the table");
  };
  EXPECT_EQ(shown_for("disk_full: 8"), "NOT ENOUGH DISK SPACE (~8 GB NEEDED)");
  EXPECT_EQ(shown_for("prepare_failed: Some(5)"), "COULD NOT PREPARE GTA V FILES — CHECK THE GTA V FOLDER IN SETTINGS");
  EXPECT_EQ(shown_for("folder_not_empty"), "PICK AN EMPTY FOLDER");
  EXPECT_EQ(shown_for("oauth_error: access_denied"), "SIGN-IN CANCELLED");
  EXPECT_EQ(shown_for("game_running"), "ERROR: GAME_RUNNING");
  EXPECT_EQ(shown_for("disk_full"), "NOT ENOUGH DISK SPACE (~? GB NEEDED)");

  // The generic text keeps the first 120 UTF-16 units, and never half a character: an emoji (two
  // units) that the cut would split is left out whole, one that ends at the cut stays.
  Json cut = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      const ka = 'ქ';
      const split = 'spawn_failed: ' + ka.repeat(105) + '😀' + 'tail';     // emoji on units 119 and 120
      const whole = 'spawn_failed: ' + ka.repeat(104) + '😀' + 'tail';     // emoji on units 118 and 119
      const georgian = 'spawn_failed: ' + 'თამაში '.repeat(30);
      const long = 'spawn_failed: ' + 'x'.repeat(286);
      const out = {};
      for (const l of ['ka', 'en']) {
        lang = l;
        out[l] = [split, whole, georgian, long].map((m) => errText(m));
      }
      out.en_upper = [split.slice(0, 119), whole.slice(0, 120), georgian.slice(0, 120), long.slice(0, 120)].map((s) => s.toUpperCase());
      out.units = out.ka.map((s) => s.length);
      out.lone = out.ka.concat(out.en).filter((s) => /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s)).length;
      done(out);
    })();)JS");
  const std::string ka_capital = "Ქ";
  std::string ka_split = "ᲨᲔᲪᲓᲝᲛᲐ: spawn_failed: ", ka_whole = ka_split;
  for (int i = 0; i < 105; ++i) ka_split += ka_capital;
  for (int i = 0; i < 104; ++i) ka_whole += ka_capital;
  ka_whole += "😀";
  // 14 units of code, 15 words of 7 units, then the first letter of the sixteenth word.
  std::string ka_georgian = "ᲨᲔᲪᲓᲝᲛᲐ: spawn_failed: ";
  for (int i = 0; i < 15; ++i) ka_georgian += "ᲗᲐᲛᲐᲨᲘ ";
  ka_georgian += "Თ";
  EXPECT_EQ(cut["ka"][0], ka_split) << cut.dump();
  EXPECT_EQ(cut["ka"][1], ka_whole);
  EXPECT_EQ(cut["ka"][2], ka_georgian);
  EXPECT_EQ(cut["ka"][3], "ᲨᲔᲪᲓᲝᲛᲐ: spawn_failed: " + std::string(106, 'x'));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cut["en"][i], "ERROR: " + cut["en_upper"][i].get<std::string>()) << i;
  EXPECT_EQ(cut["units"], (Json{9 + 119, 9 + 120, 9 + 120, 9 + 120}));
  EXPECT_EQ(cut["lone"], 0) << "no half characters";
  expect_clean_end(shell);
}

namespace {

// One "client-progress" event and what the box then shows.
struct Shown {
  const char* phase_en;
  const char* phase_ka;
  bool indet;
  const char* pct;
  const char* fill;
  const char* size;
  const char* speed;
  const char* eta_en;
  const char* eta_ka;
  bool tells;  // the status line under Join takes the phase text
};

struct ProgressCase {
  Json payload;
  Shown shown;
};

const double gib = 1073741824.0;

const ProgressCase progress_cases[] = {
    {{{"phase", "check"}, {"done", 0}, {"total", 0}, {"speed", 0}, {"eta", 0}},
     {"CHECKING FOR UPDATES…", "ᲒᲐᲜᲐᲮᲚᲔᲑᲔᲑᲘᲡ ᲨᲔᲛᲝᲬᲛᲔᲑᲐ…", true, "", "0.0%", "", "", "", "", false}},
    {{{"phase", "download"}, {"done", 805306368}, {"total", 1610612736}, {"speed", 5242880}, {"eta", 125}},
     {"DOWNLOADING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "50%", "50.0%", "768 MB / 1.50 GB", "5.0 MB/s",
      "2:05 LEFT", "ᲓᲐᲠᲩᲐ 2:05", false}},
    {{{"phase", "verify"}, {"done", 402653184}, {"total", 1610612736}, {"speed", 0}, {"eta", 0}},
     {"VERIFYING FILES", "ᲤᲐᲘᲚᲔᲑᲘᲡ ᲨᲔᲛᲝᲬᲛᲔᲑᲐ", false, "25%", "25.0%", "384 MB / 1.50 GB", "", "", "", false}},
    {{{"phase", "extract"}, {"done", 3000000000ull}, {"total", 4000000000ull}, {"speed", 0}, {"eta", 0}},
     {"INSTALLING", "ᲘᲜᲡᲢᲐᲚᲐᲪᲘᲐ", false, "75%", "75.0%", "2.79 GB / 3.73 GB", "", "", "", false}},
    {{{"phase", "done"}, {"done", 1610612736}, {"total", 1610612736}, {"speed", 0}, {"eta", 0}},
     {"READY", "ᲛᲖᲐᲓᲐᲐ", false, "100%", "100.0%", "", "", "", "", false}},
    {{{"phase", "game_verify"}, {"done", 1250}, {"total", 10000}, {"speed", 0}, {"eta", 0}},
     {"CHECKING GTA V FILES", "GTA V-ᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲨᲔᲛᲝᲬᲛᲔᲑᲐ", false, "12%", "12.5%", "", "", "", "", true}},
    {{{"phase", "game_download"}, {"done", 52428800}, {"total", 209715200}, {"speed", 10485760}, {"eta", 15}},
     {"DOWNLOADING GTA V FILES", "GTA V-ᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "25%", "25.0%", "50.0 MB / 200 MB", "10.0 MB/s",
      "15S LEFT", "ᲓᲐᲠᲩᲐ 15s", true}},
    {{{"phase", "game_patch"}, {"done", 9999}, {"total", 10000}, {"speed", 0}, {"eta", 0}},
     {"PREPARING GTA V FILES", "GTA V-ᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲛᲝᲛᲖᲐᲓᲔᲑᲐ", false, "99%", "100.0%", "", "", "", "", true}},
    {{{"phase", "game_done"}, {"done", 1}, {"total", 1}, {"speed", 0}, {"eta", 0}},
     {"GAME READY", "ᲗᲐᲛᲐᲨᲘ ᲛᲖᲐᲓᲐᲐ", false, "100%", "100.0%", "", "", "", "", true}},
    {{{"phase", "res_check"}, {"done", 0}, {"total", 0}, {"speed", 0}, {"eta", 0}},
     {"CHECKING FOR SERVER UPDATES…", "ᲡᲔᲠᲕᲔᲠᲘᲡ ᲒᲐᲜᲐᲮᲚᲔᲑᲔᲑᲘᲡ ᲨᲔᲛᲝᲬᲛᲔᲑᲐ…", false, "0%", "0.0%", "", "", "", "", true}},
    {{{"phase", "res_download"}, {"done", 0}, {"total", 0}, {"speed", 0}, {"eta", 0}},
     {"DOWNLOADING SERVER FILES", "ᲡᲔᲠᲕᲔᲠᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "0%", "0.0%", "", "", "", "", true}},
    {{{"phase", "res_download"}, {"done", 3 * gib}, {"total", 2 * gib}, {"speed", nullptr}, {"eta", 0}},
     {"DOWNLOADING SERVER FILES", "ᲡᲔᲠᲕᲔᲠᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "100%", "100.0%", "3.00 GB / 2.00 GB", "", "", "", true}},
    {{{"phase", "res_done"}, {"done", 2 * gib}, {"total", 2 * gib}, {"speed", 0}, {"eta", 0}},
     {"SERVER FILES READY", "ᲡᲔᲠᲕᲔᲠᲘᲡ ᲤᲐᲘᲚᲔᲑᲘ ᲛᲖᲐᲓᲐᲐ", false, "100%", "100.0%", "", "", "", "", true}},
    {{{"phase", "self_update"}, {"done", 1048576}, {"total", 4194304}, {"speed", 1048576}, {"eta", 3}},
     {"UPDATING LAUNCHER", "ᲚᲐᲣᲜᲩᲔᲠᲘᲡ ᲒᲐᲜᲐᲮᲚᲔᲑᲐ", false, "25%", "25.0%", "1.0 MB / 4.0 MB", "1.0 MB/s", "3S LEFT",
      "ᲓᲐᲠᲩᲐ 3s", true}},
    {{{"phase", "move"}, {"done", gib}, {"total", 4 * gib}, {"speed", 209715200}, {"eta", 3725}},
     {"MOVING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲒᲐᲓᲐᲢᲐᲜᲐ", false, "25%", "25.0%", "1.00 GB / 4.00 GB", "200.0 MB/s",
      "62:05 LEFT", "ᲓᲐᲠᲩᲐ 62:05", true}},
    {{{"phase", "move_done"}, {"done", 1}, {"total", 1}, {"speed", 0}, {"eta", 0}},
     {"GAME FILES MOVED", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘ ᲒᲐᲓᲐᲢᲐᲜᲘᲚᲘᲐ", false, "100%", "100.0%", "", "", "", "", true}},
    // A phase the page does not know: the download text, nothing else.
    {{{"phase", "warp"}, {"done", 5}, {"total", 10}, {"speed", 100}, {"eta", 5}},
     {"DOWNLOADING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "50%", "50.0%", "", "", "", "", false}},
    // Faulty payloads: what cannot be read shows as nothing, never as a broken figure.
    {Json::object(),
     {"DOWNLOADING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "0%", "0.0%", "", "", "", "", false}},
    {nullptr, {"DOWNLOADING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "0%", "0.0%", "", "", "", "", false}},
    {{{"phase", "download"}, {"done", "12"}, {"total", nullptr}, {"speed", nullptr}, {"eta", "soon"}},
     {"DOWNLOADING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "0%", "0.0%", "", "", "", "", false}},
    {{{"phase", "download"}, {"done", -5}, {"total", 10000}, {"speed", -1}, {"eta", -3}},
     {"DOWNLOADING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "0%", "0.0%", "0 KB / 10 KB", "", "", "", false}},
    {{{"phase", "res_download"}, {"done", 10}, {"total", 20}, {"speed", 3145728}, {"eta", 0.4}},
     {"DOWNLOADING SERVER FILES", "ᲡᲔᲠᲕᲔᲠᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "50%", "50.0%", "0 KB / 0 KB", "3.0 MB/s", "", "", true}},
    {{{"phase", 7}, {"done", true}, {"total", Json::array({1})}},
     {"DOWNLOADING GAME FILES", "ᲗᲐᲛᲐᲨᲘᲡ ᲤᲐᲘᲚᲔᲑᲘᲡ ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ", false, "0%", "0.0%", "", "", "", "", false}},
};

// Sends each event from a thread of the program and reads the box after the page has shown it.
const std::string render_events = R"JS(
  (async () => {
    await page_ready();
    await startup_done();
    as_signed_in();
    let seen = 0;
    await mgx.listen('client-progress', () => { seen += 1; });
    const out = [];
    for (const payload of arguments[0]) {
      byId('launch-msg').className = 'launch-msg';
      byId('launch-msg').textContent = 'before';
      const before = seen;
      await emit('client-progress', payload);
      const arrived = await until(() => seen > before, 5000);
      const text = (id) => byId(id).textContent;
      out.push({
        arrived,
        shown: !byId('dl').classList.contains('hidden'),
        phase: text('dl-phase'),
        indet: byId('dl').classList.contains('indet'),
        pct: text('dl-pct'),
        fill: [parseFloat(byId('dl-fill').style.width), byId('dl-fill').style.width.endsWith('%')],
        size: text('dl-size'),
        speed: text('dl-speed'),
        eta: text('dl-eta'),
        msg: text('launch-msg'),
        all: byId('dl').textContent + ' ' + text('launch-msg'),
        misfits: misfits(),
      });
    }
    done(out);
  })();)JS";

}  // namespace

TEST(ProgressBox, ShowsEveryPhaseInBothLanguagesAndNothingBrokenForFaultyEvents) {
  for (const char* lang : {"en", "ka"}) {
    SCOPED_TRACE(lang);
    const bool en = std::string(lang) == "en";
    testsupport::IsolatedEnv env;
    write_language(env, lang);
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();
    Json payloads = Json::array();
    for (const auto& c : progress_cases) payloads.push_back(c.payload);
    Json r = shell.run(prelude + render_events, Json::array({payloads}));
    ASSERT_TRUE(r.is_array()) << r.dump();
    ASSERT_EQ(r.size(), std::size(progress_cases));
    for (std::size_t i = 0; i < std::size(progress_cases); ++i) {
      const Shown& s = progress_cases[i].shown;
      const Json& got = r[i];
      SCOPED_TRACE(progress_cases[i].payload.dump());
      EXPECT_EQ(got["arrived"], true);
      EXPECT_EQ(got["shown"], true);
      EXPECT_EQ(got["phase"], en ? s.phase_en : s.phase_ka);
      EXPECT_EQ(got["indet"], s.indet);
      EXPECT_EQ(got["pct"], s.pct);
      EXPECT_EQ(got["fill"], (Json{std::stod(s.fill), true}));
      EXPECT_EQ(got["size"], s.size);
      EXPECT_EQ(got["speed"], s.speed);
      EXPECT_EQ(got["eta"], en ? s.eta_en : s.eta_ka);
      EXPECT_EQ(got["msg"], s.tells ? got["phase"] : Json("before"));
      EXPECT_FALSE(looks_broken(got["all"].get<std::string>())) << got["all"];
      EXPECT_EQ(got["misfits"], Json::array());
    }
    expect_clean_end(shell);
  }
}

TEST(ProgressBox, HidesAfterFinishedWorkAndKeepsAnErrorLine) {
  testsupport::IsolatedEnv env;
  write_language(env, "en");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      const out = { hidden_at_load: byId('dl').classList.contains('hidden') };
      let seen = 0;
      await mgx.listen('client-progress', () => { seen += 1; });
      const send = async (payload) => { const n = seen; await emit('client-progress', payload); return until(() => seen > n, 5000); };
      const hidden = () => byId('dl').classList.contains('hidden');

      // Finished work: the box goes two seconds later.
      for (const phase of ['game_done', 'res_done', 'move_done']) {
        const sentAt = Date.now();
        await send({ phase, done: 1, total: 1, speed: 0, eta: 0 });
        const first = hidden();
        const went = await until(hidden, 6000);
        out[phase] = [first, went, Math.round((Date.now() - sentAt) / 100) / 10];
      }
      // A later event shows it again and keeps it.
      await send({ phase: 'res_done', done: 1, total: 1, speed: 0, eta: 0 });
      await sleep(600);
      await send({ phase: 'res_download', done: 5, total: 10, speed: 0, eta: 0 });
      await sleep(2000);
      out.kept = !hidden();
      // Other phases leave the box up.
      await send({ phase: 'done', done: 1, total: 1, speed: 0, eta: 0 });
      await sleep(2400);
      out.done_stays = !hidden();

      // An error line under Join is not overwritten by progress.
      setLaunchErr('an error');
      await send({ phase: 'game_verify', done: 1, total: 2, speed: 0, eta: 0 });
      out.error_kept = [byId('launch-msg').textContent, byId('launch-msg').className];
      // The check phase runs the endless bar: a width set by the script does not show.
      // The fill's width eases in: read it when its transition has ended.
      const settled = () => Promise.all(byId('dl-fill').getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
      await send({ phase: 'download', done: 10, total: 40, speed: 0, eta: 0 });
      await settled();
      out.measured = [getComputedStyle(byId('dl-fill')).width, byId('dl-fill').parentElement.getBoundingClientRect().width];
      await send({ phase: 'check', done: 0, total: 0, speed: 0, eta: 0 });
      await settled();
      out.runner = [getComputedStyle(byId('dl-fill')).width, document.getAnimations().some((a) => a.animationName === 'dl-indet')];
      done(out);
    })();)JS");
  EXPECT_EQ(r["hidden_at_load"], true) << r.dump();
  for (const char* phase : {"game_done", "res_done", "move_done"}) {
    EXPECT_EQ(r[phase][0], false) << phase;
    EXPECT_EQ(r[phase][1], true) << phase;
    EXPECT_GE(r[phase][2].get<double>(), 2.0) << phase;
  }
  EXPECT_EQ(r["kept"], true);
  EXPECT_EQ(r["done_stays"], true);
  EXPECT_EQ(r["error_kept"], (Json{"an error", "launch-msg err"}));
  // The bar is 520 px wide at most; a quarter of it measured, 30 % of it as the runner.
  const double bar = r["measured"][1].get<double>();
  EXPECT_NEAR(std::stod(r["measured"][0].get<std::string>()), bar * 0.25, 1.0) << r.dump();
  EXPECT_NEAR(std::stod(r["runner"][0].get<std::string>()), bar * 0.30, 1.0) << r.dump();
  EXPECT_EQ(r["runner"][1], true);
  expect_clean_end(shell);
}

// A sync that finds every file present sends only its "res_check": once it has answered, neither
// the box nor the line under Join may go on saying that it checks, after a Join as after the
// background update.
TEST(ProgressBox, ASyncWithNothingToFetchLeavesNoCheckBehind) {
  testsupport::IsolatedEnv env;
  write_language(env, "en");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      let seen = 0;
      await mgx.listen('client-progress', () => { seen += 1; });
      const hidden = () => byId('dl').classList.contains('hidden');
      stub('client_location', { dir: '/home/tamar/Games/Marrowgate', installed: true, chosen: true, free: 64424509440, needed: 0 });
      stub('check_client', { needed: false, size: 0, version: '1.4.0', managed: true });
      stub('prepare_game', null);
      stub('launch_game', { pid: 4242, client: '/home/tamar/Games/Marrowgate/Marrowgate.exe', args: [] });
      stub('game_running', false);
      stub('check_launcher_update', { available: false, current: '0.2.1', version: '', size: 0 });
      let checking = [];
      stub('sync_server_files', async () => {
        const n = seen;
        await emit('client-progress', { phase: 'res_check', done: 0, total: 0, speed: 0, eta: 0 });
        await until(() => seen > n, 5000);
        checking = [byId('dl-phase').textContent, byId('launch-msg').textContent, hidden()];
        return 0;
      });
      const out = {};
      byId('btn-join').click();
      out.launched = await until(() => byId('launch-msg').textContent === t('launched'), 10000);
      out.join_checking = checking;
      out.join_box_goes = await until(hidden, 5000);
      checking = [];
      await backgroundUpdate();
      out.background_checking = checking;
      out.background_line = [byId('launch-msg').textContent, byId('launch-msg').className];
      out.background_box_goes = await until(hidden, 5000);
      done(out);
    })();)JS");
  EXPECT_EQ(r["launched"], true) << r.dump();
  const Json checking = Json{"CHECKING FOR SERVER UPDATES…", "CHECKING FOR SERVER UPDATES…", false};
  EXPECT_EQ(r["join_checking"], checking) << "the check showed while the sync ran";
  EXPECT_EQ(r["join_box_goes"], true);
  EXPECT_EQ(r["background_checking"], checking);
  EXPECT_EQ(r["background_line"], (Json{"SERVER FILES READY", "launch-msg"}));
  EXPECT_EQ(r["background_box_goes"], true);
  expect_clean_end(shell);
}

// Work that ends in a failure leaves no moving bar under its error: the box goes at once and the
// next event shows it again. Each case starts one piece of the page's work whose failing command
// first sends its progress (so the box shows that phase) and then refuses.
TEST(ProgressBox, WorkEndingInAFailureTakesTheBoxAwayUntilTheNextEvent) {
  testsupport::IsolatedEnv env;
  write_language(env, "en");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  struct Case {
    const char* work;     // what the script starts (see below)
    const char* command;  // the command that fails
    const char* phase;    // the progress it sends first
    const char* error;
    const char* shown;  // the box's text at the failure
    const char* line;   // the status line under Join afterwards ("" for the quiet background work)
  } cases[] = {
      {"startup", "install_client", "check", "disk_full: 8", "CHECKING FOR UPDATES…", "NOT ENOUGH DISK SPACE (~8 GB NEEDED)"},
      {"join", "install_client", "check", "disk_full: 8", "CHECKING FOR UPDATES…", "NOT ENOUGH DISK SPACE (~8 GB NEEDED)"},
      {"join", "install_client", "download", "download_failed: body ended early: 100 of 200 bytes", "DOWNLOADING GAME FILES",
       "DOWNLOAD FAILED — CHECK YOUR CONNECTION"},
      {"join", "prepare_game", "game_download", "prepare_failed: Some(5)", "DOWNLOADING GTA V FILES",
       "COULD NOT PREPARE GTA V FILES — CHECK THE GTA V FOLDER IN SETTINGS"},
      {"join", "sync_server_files", "res_download", "disk_full: 3", "DOWNLOADING SERVER FILES",
       "NOT ENOUGH DISK SPACE (~3 GB NEEDED)"},
      {"background", "install_client", "check", "download_failed: manifest: Timeout was reached", "CHECKING FOR UPDATES…", ""},
      {"background", "sync_server_files", "res_check", "download_failed: resource manifest", "CHECKING FOR SERVER UPDATES…", ""},
      {"signin", "install_client", "check", "disk_full: 8", "CHECKING FOR UPDATES…", ""},
      {"move", "move_client", "move", "move_failed: Permission denied (os error 13)", "MOVING GAME FILES",
       "MOVE FAILED — THE OLD FILES ARE UNTOUCHED"},
  };
  ASSERT_EQ(shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      window.__seen = 0;
      await mgx.listen('client-progress', () => { window.__seen += 1; });
      done(true);
    })();)JS"), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.work) + ": " + c.error);
    Json r = shell.run(prelude + R"JS(
      (async () => {
        const [work, command, phase, error] = arguments;
        const send = async (payload) => { const n = window.__seen; await emit('client-progress', payload); return until(() => window.__seen > n, 5000); };
        // The page at rest: no box, Join free, an empty line.
        await until(() => !byId('btn-join').classList.contains('busy') && !joining && !installing && !preparing, 10000);
        dlShow(false);
        setLaunchMsg('');
        const signed = { access_token: 'tok', refresh_token: 'ref', expires_at: 0,
                         user: { id: '80351110224678912', username: 'tamar_q', global_name: 'Tamar Q.', avatar: null } };
        stub('get_session', signed);
        stub('discord_login', signed);
        stub('game_running', false);
        stub('check_launcher_update', { available: false, current: '0.2.1', version: '', size: 0 });
        // A chosen folder without a client: no folder question, and a move asks nothing either.
        stub('client_location', { dir: '/home/tamar/Games/Marrowgate', installed: false, chosen: true, free: 64424509440, needed: 25769803776 });
        stub('check_client', { needed: command === 'install_client', size: 1610612736, version: '1.4.0', managed: true });
        stub('client_info', { installed: true, path: '/home/tamar/Games/Marrowgate/Marrowgate.exe', managed: true, version: '1.3.9' });
        stub('install_client', '/home/tamar/Games/Marrowgate/Marrowgate.exe');
        stub('prepare_game', null);
        stub('sync_server_files', 0);
        stub('launch_game', { pid: 4242, client: '/home/tamar/Games/Marrowgate/Marrowgate.exe', args: [] });
        stub('pick_client_folder', '/srv/games/Marrowgate');
        stub('move_client', '/srv/games/Marrowgate');
        let failing = null;
        stub(command, async () => {
          await send({ phase, done: 1, total: 4, speed: 1048576, eta: 9 });
          failing = [shown('dl'), byId('dl-phase').textContent];
          throw error;
        });
        if (work === 'startup') {
          joinPressed = false;
          await startup();
        } else if (work === 'join') {
          byId('btn-join').click();
          await until(() => !joining, 10000);
        } else if (work === 'background') {
          await backgroundUpdate();
        } else if (work === 'signin') {
          await signIn();
          await until(() => failing !== null && installing === null, 10000);
          await sleep(0);
        } else if (work === 'move') {
          await moveClient();
        }
        const out = { failing, after: [shown('dl'), byId('dl').classList.contains('hidden')],
                      line: [byId('launch-msg').textContent, byId('launch-msg').className] };
        // A later event shows the box again.
        await send({ phase: 'res_download', done: 1, total: 2, speed: 0, eta: 0 });
        out.again = [shown('dl'), byId('dl-phase').textContent];
        done(out);
      })();)JS",
                       Json::array({c.work, c.command, c.phase, c.error}));
    EXPECT_EQ(r["failing"], (Json{true, c.shown})) << r.dump();
    EXPECT_EQ(r["after"], (Json{false, true})) << "no box once the work has failed";
    if (*c.line) {
      EXPECT_EQ(r["line"], (Json{c.line, "launch-msg err"}));
    } else {
      EXPECT_NE(r["line"][1], "launch-msg err") << "the work in the background fails quietly";
    }
    EXPECT_EQ(r["again"], (Json{true, "DOWNLOADING SERVER FILES"}));
  }
  expect_clean_end(shell);
}

TEST(ProgressBox, JoinInProgressAsThePlayerSeesIt) {
  for (const char* lang : {"en", "ka"}) {
    SCOPED_TRACE(lang);
    testsupport::IsolatedEnv env;
    write_language(env, lang);
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();
    Json r = shell.run(prelude + R"JS(
      (async () => {
        await page_ready();
        await startup_done();
        await show_online_home();
        stub('client_location', { dir: '/home/tamar/.local/share/Marrowgate/client', installed: false, chosen: true, free: 64424509440, needed: 25769803776 });
        stub('check_client', { needed: true, size: 1610612736, version: '1.4.0', managed: true });
        stub('client_info', { installed: false, path: null, managed: false, version: null });
        stub('install_client', held('install_client'));
        byId('btn-join').click();
        // Before the install is asked for, the page may still show its check's endless bar.
        if (!await until(() => waiting('install_client') === 1)) return done({ error: 'Join never asked to install' });
        let seen = 0;
        await mgx.listen('client-progress', () => { seen += 1; });
        await emit('client-progress', { phase: 'download', done: 1073741824, total: 1610612736, speed: 12897484.8, eta: 41 });
        if (!await until(() => seen === 1)) return done({ error: 'the progress event never came' });
        // The fill's width eases in: the picture is taken when it has arrived. Only that transition
        // is waited for; an endless animation never finishes.
        await Promise.all(byId('dl-fill').getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
        done({ busy: byId('btn-join').classList.contains('busy'), msg: byId('launch-msg').textContent,
               box: byId('dl').textContent, misfits: misfits() });
      })();)JS");
    EXPECT_EQ(r["busy"], true) << r.dump();
    EXPECT_EQ(r["msg"], std::string(lang) == "en" ? "DOWNLOAD · 1.50 GB" : "ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ · 1.50 GB");
    EXPECT_EQ(r["misfits"], Json::array());
    EXPECT_GT(shell.save_screenshot(std::string("join-progress-") + lang).size(), 8u);
    expect_clean_end(shell);
  }
}

TEST(RestartVeil, ShowsTheWaitAboveEverythingAndCannotBeClickedThrough) {
  for (const char* lang : {"en", "ka"}) {
    SCOPED_TRACE(lang);
    const bool en = std::string(lang) == "en";
    testsupport::IsolatedEnv env;
    write_language(env, lang);
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();

    // Join waits on its first command here, so that a press that got through would show.
    Json setup = shell.run(prelude + R"JS(
      (async () => {
        await page_ready();
        await startup_done();
        as_signed_in();
        stub('client_location', held('client_location'));
        window.__restarts = 0;
        await mgx.listen('game-restart', () => { window.__restarts += 1; });
        const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
        byId('btn-join').focus();
        done({ join: centre(byId('btn-join')), close: centre(byId('btn-close')), focused: document.activeElement.id,
               hidden: byId('restart-veil').classList.contains('hidden') });
      })();)JS");
    ASSERT_EQ(setup["focused"], "btn-join") << setup.dump();
    EXPECT_EQ(setup["hidden"], true);

    auto send = [&](const Json& payload) {
      return shell.run(prelude + R"JS(
        (async () => {
          const n = window.__restarts;
          await emit('game-restart', arguments[0]);
          const arrived = await until(() => window.__restarts > n, 5000);
          done({ arrived, shown: shown('restart-veil'), time: byId('restart-time').textContent,
                 inert: [document.querySelector('.titlebar').inert, byId('view-home').inert] });
        })();)JS",
                       Json::array({payload}));
    };
    struct Case {
      Json payload;
      bool shown;
      const char* time;
    } cases[] = {
        {{{"on", true}, {"secs", 0}}, true, ""},
        {{{"on", true}, {"secs", 2}}, true, ""},
        {{{"on", true}, {"secs", 3}}, true, en ? "3 S" : "ᲒᲐᲕᲘᲓᲐ 3 ᲬᲐᲛᲘ"},
        {{{"on", false}, {"secs", 0}}, false, ""},
        {nullptr, false, ""},
        {{{"on", "yes"}, {"secs", 9}}, false, ""},
        {{{"on", true}}, true, ""},
        {{{"on", true}, {"secs", "many"}}, true, ""},
        {{{"on", true}, {"secs", 47}}, true, en ? "47 S" : "ᲒᲐᲕᲘᲓᲐ 47 ᲬᲐᲛᲘ"},
    };
    for (const auto& c : cases) {
      Json got = send(c.payload);
      EXPECT_EQ(got["arrived"], true) << c.payload;
      EXPECT_EQ(got["shown"], c.shown) << c.payload;
      EXPECT_EQ(got["time"], c.time) << c.payload;
      EXPECT_EQ(got["inert"], (Json{c.shown, c.shown})) << c.payload;
    }

    // The veil shows (47 s). It covers every point of the window, the title bar included, and
    // takes the presses there: Join does not start, by pointer or keyboard, and the window stays.
    Json covered = shell.run(prelude + R"JS(
      (async () => {
        const at = (x, y) => { const el = document.elementFromPoint(x, y); return el ? Boolean(el.closest('#restart-veil')) : false; };
        const points = [];
        for (const fx of [0.01, 0.25, 0.5, 0.75, 0.99]) for (const fy of [0.01, 0.03, 0.5, 0.97, 0.99]) points.push(at(innerWidth * fx, innerHeight * fy));
        done({ everywhere: points.every(Boolean), join: at(...arguments[0]), close: at(...arguments[1]),
               focused: document.activeElement === byId('btn-join'), veil_z: getComputedStyle(byId('restart-veil')).zIndex,
               bar_z: getComputedStyle(document.querySelector('.titlebar')).zIndex });
      })();)JS",
                               Json::array({setup["join"], setup["close"]}));
    EXPECT_EQ(covered["everywhere"], true) << covered.dump();
    EXPECT_EQ(covered["join"], true);
    EXPECT_EQ(covered["close"], true);
    EXPECT_EQ(covered["focused"], false) << "the focus left Join when the veil came";
    EXPECT_EQ(covered["veil_z"], "50");
    EXPECT_EQ(covered["bar_z"], "20");

    // WebDriver's own click refuses the covered (and inert) button.
    shell.run(prelude + "window.__mark = window.__calls.length; done(true);");
    Json intercepted = e2e::click_element(shell, "#btn-join");
    const std::string refused = intercepted.value("error", "");
    EXPECT_TRUE(refused == "element click intercepted" || refused == "element not interactable") << intercepted.dump();
    EXPECT_EQ(e2e::click_at(shell, setup["join"][0], setup["join"][1]), nullptr);
    EXPECT_EQ(e2e::click_at(shell, setup["close"][0], setup["close"][1]), nullptr);
    EXPECT_EQ(e2e::type_keys(shell, {"\uE004", "\uE007", " "}), nullptr);  // Tab, Enter, Space
    // The server status check keeps running behind the veil on its own timer (every 15 s while the
    // home view shows, however long this takes on a loaded machine): only what a press starts counts.
    Json after = shell.run(prelude + R"JS(
      sleep(500).then(() => done({ calls: window.__calls.slice(window.__mark).map((c) => c.cmd).filter((c) => c !== 'server_status'), msg: byId('launch-msg').textContent,
                                   busy: byId('btn-join').classList.contains('busy'), shown: shown('restart-veil'),
                                   panels: [shown('panel-home'), shown('panel-settings')] }));)JS");
    EXPECT_EQ(after, (Json{{"calls", Json::array()}, {"msg", ""}, {"busy", false}, {"shown", true}, {"panels", {true, false}}}));
    EXPECT_GT(shell.save_screenshot(std::string("restart-veil-") + lang).size(), 8u);

    // The wait ends: the veil goes and Join answers a press again.
    Json off = send(Json{{"on", false}, {"secs", 0}});
    EXPECT_EQ(off["shown"], false);
    EXPECT_EQ(off["inert"], (Json{false, false}));
    EXPECT_EQ(e2e::click_at(shell, setup["join"][0], setup["join"][1]), nullptr);
    Json joined = shell.run(prelude + R"JS(
      (async () => {
        const pressed = await until(() => waiting('client_location') === 1, 5000);
        stub('check_client', refusal('download_failed: manifest: no storage in this test'));
        release('client_location', { dir: '/c', installed: true, chosen: true, free: 0, needed: 0 });
        await until(() => byId('launch-msg').classList.contains('err'), 5000);
        done([pressed, byId('launch-msg').textContent]);
      })();)JS");
    EXPECT_EQ(joined, (Json{true, en ? "DOWNLOAD FAILED — CHECK YOUR CONNECTION" : "ᲩᲐᲛᲝᲢᲕᲘᲠᲗᲕᲐ ᲕᲔᲠ ᲛᲝᲮᲔᲠᲮᲓᲐ — ᲨᲔᲐᲛᲝᲬᲛᲔᲗ ᲙᲐᲕᲨᲘᲠᲘ"}));
    expect_clean_end(shell);
  }
}
