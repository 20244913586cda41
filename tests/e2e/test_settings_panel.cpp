// The settings panel, the first-run folder question and the move in the real program. Saving,
// auto-detection and the chosen folder go to the program's own commands; the folder location,
// the folder dialog and the move, which the program does not have yet, are stood in for at the
// page's end of the command transport.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>
#include <nlohmann/json.hpp>

#include "e2e/page_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string prelude = e2e::page_prelude + e2e::stub_prelude + e2e::signed_in_page + R"JS(
const form = () => ({
  language: byId('s-language').value, gta: byId('s-gta').value, width: byId('s-width').value, height: byId('s-height').value,
  fullscreen: byId('s-fullscreen').checked, close: byId('s-close').checked, clientid: byId('s-clientid').value, args: byId('s-args').value,
});
const set_field = (id, value) => {
  const el = byId(id);
  if (el.type === 'checkbox') el.checked = value; else el.value = value;
  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
};
const GiB = 1073741824;
)JS";

using e2e::expect_clean_end;

Json settings_on_disk(const testsupport::IsolatedEnv& env) {
  return Json::parse(testsupport::read_text(env.app_dir() / "settings.json"));
}

// A game server address where nothing listens: status checks answer offline at once.
void no_game_server(const testsupport::IsolatedEnv& env) {
  testsupport::write_text(env.app_dir() / "server-test.txt", "127.0.0.1:" + std::to_string(e2e::free_port()) + "\n");
}

// The pixels of a screenshot (PNG), read through the toolkit's picture loader.
struct Rgb {
  int r = 0, g = 0, b = 0;
  std::string text() const { return "rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ")"; }
};

bool near(const Rgb& a, const Rgb& b, int by) {
  return std::abs(a.r - b.r) <= by && std::abs(a.g - b.g) <= by && std::abs(a.b - b.b) <= by;
}

class Pixels {
 public:
  explicit Pixels(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader)) m_picture = GDK_PIXBUF(g_object_ref(picture));
    }
    g_object_unref(loader);
  }
  ~Pixels() {
    if (m_picture) g_object_unref(m_picture);
  }
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  bool ok() const { return m_picture != nullptr; }

  Rgb at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(m_picture) + y * gdk_pixbuf_get_rowstride(m_picture) +
                      x * gdk_pixbuf_get_n_channels(m_picture);
    return {p[0], p[1], p[2]};
  }
  // The brightest pixel of the rectangle: in a field, the colour its letters are drawn in.
  Rgb brightest(int left, int top, int right, int bottom) const {
    Rgb best;
    for (int y = std::max(top, 0); y < std::min(bottom, gdk_pixbuf_get_height(m_picture)); ++y)
      for (int x = std::max(left, 0); x < std::min(right, gdk_pixbuf_get_width(m_picture)); ++x) {
        const Rgb p = at(x, y);
        if (p.r + p.g + p.b > best.r + best.g + best.b) best = p;
      }
    return best;
  }

 private:
  GdkPixbuf* m_picture = nullptr;
};

}  // namespace

TEST(SettingsPanel, LoadsEditsAndSavesTheRecordAndSwitchesTheLanguage) {
  testsupport::IsolatedEnv env;
  no_game_server(env);
  const std::string client_dir = (env.root() / "games" / "Marrowgate").string();
  const Json stored = {{"server", "10.0.0.7:30120"},       {"client_path", ""},
                       {"client_dir", client_dir},         {"gta_path", "/games/gta"},
                       {"cache_dir", "/cache"},            {"language", "en"},
                       {"fullscreen", false},              {"width", 2560},
                       {"height", 1440},                   {"discord_client_id", "1234567890123456789"},
                       {"close_on_join", false},           {"extra_args", "-windowed"}};
  testsupport::write_text(env.app_dir() / "settings.json", stored.dump(2));
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  // The form as loaded, and the location line from the folder's location.
  Json loaded = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      // Start-up asks the real command for the line without waiting for it; its late answer
      // would overwrite the one this test gives. Let it land first, then start from "…" again.
      await until(() => byId('loc-path').textContent !== '…', 40000);
      byId('loc-path').textContent = '…';
      stub('client_location', { dir: arguments[0], installed: true, chosen: true, free: 41 * GiB, needed: 24 * GiB });
      byId('btn-settings').click();
      await until(() => byId('loc-path').textContent !== '…', 5000);
      done({ form: form(), panel: shown('panel-settings'), heading: document.querySelector('.h2').textContent,
             path: [byId('loc-path').textContent, byId('loc-path').title], free: [byId('loc-free').textContent, byId('loc-free').className],
             labels: [...document.querySelectorAll('#panel-settings .field > span, #panel-settings .check > span, #panel-settings summary')].map((e) => e.textContent),
             options: [...byId('s-language').options].map((o) => [o.value, o.textContent]),
             placeholder: byId('s-gta').placeholder, limits: [byId('s-width').min, byId('s-height').min], misfits: misfits() });
    })();)JS",
                          Json::array({client_dir}));
  EXPECT_EQ(loaded["form"], (Json{{"language", "en"}, {"gta", "/games/gta"}, {"width", "2560"}, {"height", "1440"},
                                  {"fullscreen", false}, {"close", false}, {"clientid", "1234567890123456789"},
                                  {"args", "-windowed"}}))
      << loaded.dump();
  EXPECT_EQ(loaded["panel"], true);
  EXPECT_EQ(loaded["heading"], "SETTINGS");
  EXPECT_EQ(loaded["path"], (Json{client_dir, client_dir}));
  EXPECT_EQ(loaded["free"], (Json{"41.00 GB FREE ON THIS DISK · ~24.00 GB NEEDED", "loc-free"}));
  EXPECT_EQ(loaded["labels"], (Json{"LANGUAGE", "GTA V FOLDER", "WIDTH", "HEIGHT", "FULLSCREEN", "CLOSE LAUNCHER ON JOIN",
                                    "GAME FILES LOCATION", "ADVANCED", "Discord Client ID", "EXTRA ARGUMENTS"}));
  EXPECT_EQ(loaded["options"], Json::array({Json::array({"ka", "ქართული"}), Json::array({"en", "English"})}));
  EXPECT_EQ(loaded["placeholder"], "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V");
  EXPECT_EQ(loaded["limits"], (Json{"800", "600"}));
  EXPECT_EQ(loaded["misfits"], Json::array());
  EXPECT_GT(shell.save_screenshot("settings-en").size(), 8u);

  // Edited and saved: the record on disk, the texts in the new language at once, the status checked.
  Json saved = shell.run(prelude + R"JS(
    (async () => {
      set_field('s-language', 'ka');
      const switched = [document.documentElement.lang, document.querySelector('.h2').textContent];
      set_field('s-width', '');
      set_field('s-height', '0');
      set_field('s-gta', '  /mnt/c/Grand Theft Auto V  ');
      set_field('s-fullscreen', true);
      set_field('s-close', true);
      set_field('s-clientid', ' 99 ');
      set_field('s-args', '  +set sv_lan 1  ');
      const checks = calls('server_status').length;
      const before = Date.now();
      byId('btn-save').click();
      const shownMsg = await until(() => byId('save-msg').textContent !== '', 5000);
      const out = { switched, msg: byId('save-msg').textContent, status_checked: await until(() => calls('server_status').length > checks, 5000) };
      out.status = await until(() => byId('status-text').textContent === 'ᲡᲔᲠᲕᲔᲠᲘ ᲛᲘᲣᲬᲕᲓᲝᲛᲔᲚᲘᲐ', 10000);
      out.cleared = await until(() => byId('save-msg').textContent === '', 5000);
      out.shown_for = Date.now() - before;
      out.settings = settings;
      out.shown = shownMsg;
      done(out);
    })();)JS");
  EXPECT_EQ(saved["switched"], (Json{"ka", "ᲞᲐᲠᲐᲛᲔᲢᲠᲔᲑᲘ"})) << saved.dump();
  EXPECT_EQ(saved["msg"], "ᲨᲔᲜᲐᲮᲣᲚᲘᲐ");
  EXPECT_EQ(saved["status_checked"], true);
  EXPECT_EQ(saved["status"], true) << "the status line is redone in the saved language";
  EXPECT_EQ(saved["cleared"], true);
  EXPECT_GE(saved["shown_for"].get<int>(), 1800);
  Json expected = stored;
  expected["language"] = "ka";
  expected["gta_path"] = "/mnt/c/Grand Theft Auto V";
  expected["width"] = 1920;
  expected["height"] = 1080;
  expected["fullscreen"] = true;
  expected["close_on_join"] = true;
  expected["discord_client_id"] = "99";
  expected["extra_args"] = "+set sv_lan 1";
  EXPECT_EQ(settings_on_disk(env), expected);
  EXPECT_EQ(saved["settings"], expected) << "the page keeps what it saved";

  // Sizes the program refuses: nothing is written, no message, the page keeps the typed values.
  for (const char* width : {"-5", "1280.5", "4294967296"}) {
    SCOPED_TRACE(width);
    Json refused = shell.run(prelude + R"JS(
      (async () => {
        set_field('s-width', arguments[0]);
        const n = calls('save_settings').length;
        byId('btn-save').click();
        await until(() => calls('save_settings').length > n, 5000);
        await sleep(500);
        done({ msg: byId('save-msg').textContent, width: settings.width });
      })();)JS",
                             Json::array({width}));
    EXPECT_EQ(refused["msg"], "");
    EXPECT_EQ(refused["width"], std::stod(width));
    EXPECT_EQ(settings_on_disk(env), expected);
  }

  // The language shown at once but not saved: the stored one stays.
  Json unsaved = shell.run(prelude + R"JS(
    (async () => {
      set_field('s-language', 'en');
      await sleep(300);
      done([document.documentElement.lang, document.querySelector('.h2').textContent, byId('btn-save').textContent]);
    })();)JS");
  EXPECT_EQ(unsaved, (Json{"en", "SETTINGS", "SAVE"}));
  EXPECT_EQ(settings_on_disk(env)["language"], "ka");
  expect_clean_end(shell);
}

TEST(SettingsPanel, AutoDetectFillsTheGameFolderWhenOneIsFound) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en", "gta_path": "/typed/by/hand"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const std::string detect = R"JS(
    (async () => {
      await page_ready();
      byId('btn-settings').click();
      const n = calls('detect_paths').length;
      byId('btn-detect').click();
      await until(() => calls('detect_paths').length > n, 5000);
      await sleep(500);
      done(byId('s-gta').value);
    })();)JS";
  EXPECT_EQ(shell.run(prelude + detect), "/typed/by/hand") << "nothing found: the field keeps its text";

  const fs::path game = env.wineprefix() / "dosdevices" / "c:" / "Program Files" / "Rockstar Games" / "Grand Theft Auto V";
  fs::create_directories(game);
  testsupport::write_text(game / "GTA5.exe", "MZ");
  EXPECT_EQ(shell.run(prelude + detect), game.string());
  EXPECT_EQ(settings_on_disk(env).value("gta_path", ""), "/typed/by/hand") << "nothing is saved until Save";
  EXPECT_FALSE(settings_on_disk(env).contains("client_path") && settings_on_disk(env)["client_path"] != "");
  expect_clean_end(shell);
}

// An empty field shows its placeholder as a hint that a player cannot take for a set folder: in the
// palette's dim cream for hints and slanted, where a value stands upright in full cream. The
// engine computes no style for a placeholder that a script could read, so the colour is read from
// the screen: the same words in the same field, once as the placeholder and once as a value.
TEST(SettingsPanel, APlaceholderReadsAsAHintNotAValue) {
  testsupport::IsolatedEnv env;
  no_game_server(env);
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en", "gta_path": ""})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      byId('btn-settings').click();
      await until(() => shown('panel-settings'), 5000);
      // The rules the style sheet gives the field's placeholder.
      const rules = [];
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          const selector = rule.selectorText || '';
          if (!selector.endsWith('::placeholder')) continue;
          if (byId('s-gta').matches(selector.slice(0, -'::placeholder'.length))) rules.push([rule.style.color, rule.style.fontStyle]);
        }
      }
      const r = byId('s-gta').getBoundingClientRect();
      done({ field: [byId('s-gta').value, byId('s-gta').placeholder], rules, scale: devicePixelRatio,
             text: [Math.ceil(r.left) + 2, Math.ceil(r.top) + 2, Math.floor(r.right) - 2, Math.floor(r.bottom) - 2],
             misfits: misfits() });
    })();)JS");
  EXPECT_EQ(r["field"], (Json{"", "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V"})) << r.dump();
  EXPECT_EQ(r["rules"], (Json::array({Json{"var(--cream-dim)", "italic"}})));
  EXPECT_EQ(r["misfits"], Json::array());
  ASSERT_EQ(r["scale"], 1);
  EXPECT_GT(shell.save_screenshot("settings-placeholder-en").size(), 8u);
  const int left = r["text"][0].get<int>(), top = r["text"][1].get<int>();
  const int right = r["text"][2].get<int>(), bottom = r["text"][3].get<int>();
  const Rgb cream = {239, 230, 210};
  // The dim cream is the cream at 55 % over what lies behind it.
  const auto dim_over = [&](const Rgb& ground) {
    return Rgb{ground.r + (cream.r - ground.r) * 55 / 100, ground.g + (cream.g - ground.g) * 55 / 100,
               ground.b + (cream.b - ground.b) * 55 / 100};
  };
  // The ground (a corner of the field, where no letter reaches) and the ink (its brightest pixel:
  // the colour its letters are drawn in) after `change`. A screenshot can still show the frame
  // from before the change, so the field is looked at again until it shows what it should, for a
  // few seconds at most; a field that never does keeps what it last showed.
  const auto field_after = [&](const std::string& change, const std::function<bool(const Rgb&, const Rgb&)>& settled) {
    EXPECT_EQ(shell.run(prelude + change + " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"),
              true);
    std::pair<Rgb, Rgb> seen;
    e2e::wait_until(
        [&] {
          const Pixels pixels(shell.screenshot_png());
          EXPECT_TRUE(pixels.ok());
          if (!pixels.ok()) return false;
          seen = {pixels.at(left, top), pixels.brightest(left, top, right, bottom)};
          return settled(seen.first, seen.second);
        },
        std::chrono::seconds(5));
    return seen;
  };
  // Measured with the street picture hidden: its lamps shine through the field and would count as
  // letters.
  const auto [ground, hint_ink] =
      field_after("byId('bg').style.visibility = 'hidden';",
                  [&](const Rgb& under, const Rgb& ink) { return near(ink, dim_over(under), 16); });
  const Rgb value_ink =
      field_after("byId('s-gta').value = byId('s-gta').placeholder;",
                  [&](const Rgb&, const Rgb& ink) { return near(ink, cream, 12); })
          .second;
  ASSERT_EQ(shell.run(prelude + "byId('s-gta').value = ''; byId('bg').style.visibility = ''; done(true);"), true);

  EXPECT_TRUE(near(value_ink, cream, 12)) << "a value in full cream: " << value_ink.text();
  EXPECT_TRUE(near(hint_ink, dim_over(ground), 16))
      << "the placeholder in the dim cream " << dim_over(ground).text() << ": " << hint_ink.text() << " over "
      << ground.text();
  expect_clean_end(shell);
}

TEST(SettingsPanel, TheLocationLineShowsTheFolderAndTheRoomOnItsDisk) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const std::string long_dir = "/home/tamar/" + std::string(20, 'a') + "/Games/Steam/steamapps/common/very/deep/folder/of/a/player/Marrowgate";
  struct Case {
    Json location;  // the reply, or a rejection text
    const char* path;
    const char* free;
    const char* cls;
  } cases[] = {
      {{{"dir", "/home/tamar/Games/Marrowgate"}, {"installed", false}, {"chosen", true}, {"free", 12884901888ull}, {"needed", 21474836480ull}},
       "/home/tamar/Games/Marrowgate", "NOT ENOUGH SPACE: 12.00 GB FREE, ~20.00 GB NEEDED", "loc-free low"},
      {{{"dir", "/home/tamar/Games/Marrowgate"}, {"installed", true}, {"chosen", true}, {"free", 0}, {"needed", 32212254720ull}},
       "/home/tamar/Games/Marrowgate", "0 KB FREE ON THIS DISK · ~30.00 GB NEEDED", "loc-free"},
      {{{"dir", "/srv/mgx"}, {"installed", true}, {"chosen", false}, {"free", 21474836480ull}, {"needed", 21474836480ull}},
       "/srv/mgx", "20.00 GB FREE ON THIS DISK · ~20.00 GB NEEDED", "loc-free"},
      {"Command client_location not found", "/srv/mgx", "20.00 GB FREE ON THIS DISK · ~20.00 GB NEEDED", "loc-free"},
      {{{"dir", long_dir}, {"installed", true}, {"chosen", true}, {"free", 1073741824000ull}, {"needed", 25769803776ull}},
       long_dir.c_str(), "1000.00 GB FREE ON THIS DISK · ~24.00 GB NEEDED", "loc-free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.dump());
    Json r = shell.run(prelude + R"JS(
      (async () => {
        await page_ready();
        stub('client_location', typeof arguments[0] === 'string' ? refusal(arguments[0]) : arguments[0]);
        const n = calls('client_location').length;
        // The navigation's settings entry refreshes the line like the title bar's button.
        show('home');
        document.querySelector('.nav-btn[data-view="settings"]').click();
        await until(() => calls('client_location').length > n, 5000);
        const answer = await renderLocation();
        done({ answer, path: [byId('loc-path').textContent, byId('loc-path').title], free: [byId('loc-free').textContent, byId('loc-free').className],
               cut: byId('loc-path').scrollWidth > byId('loc-path').clientWidth, selectable: getComputedStyle(byId('loc-path')).webkitUserSelect,
               misfits: misfits() });
      })();)JS",
                       Json::array({c.location}));
    EXPECT_EQ(r["answer"], c.location.is_string() ? Json(nullptr) : c.location) << r.dump();
    EXPECT_EQ(r["path"], (Json{c.path, c.path}));
    EXPECT_EQ(r["free"], (Json{c.free, c.cls}));
    EXPECT_EQ(r["cut"], c.path == long_dir.c_str()) << "a long path ends in an ellipsis";
    EXPECT_EQ(r["selectable"], "text");
    EXPECT_EQ(r["misfits"], Json::array());
  }
  expect_clean_end(shell);
}

TEST(FirstRun, TheFolderQuestionWaitsForTheChoiceBeforeAnyInstall) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
  const std::string offered = (env.data_home() / "Marrowgate" / "client").string();
  const std::string chosen = (env.root() / "Games" / "Marrowgate").string();
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  Json asked = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      window.__calls.length = 0;
      stub('client_location', { dir: arguments[0], installed: false, chosen: false, free: 12 * GiB, needed: 20 * GiB });
      window.__answered = false;
      const first = askLocation();
      const out = { same: askLocation() === first };
      first.then(() => { window.__answered = true; });
      await until(() => shown('loc-first'), 5000);
      // Join waits on the same question.
      stub('check_client', { needed: false, size: 0, version: '1.4.0', managed: true });
      stub('prepare_game', null);
      stub('sync_server_files', 0);
      stub('launch_game', { pid: 1, client: 'c', args: [] });
      byId('btn-join').click();
      await sleep(300);
      Object.assign(out, { asked: calls('client_location').length, box: shown('loc-first'),
                           title: document.querySelector('.loc-first-title').textContent,
                           path: [byId('first-path').textContent, byId('first-path').title],
                           free: [byId('first-free').textContent, byId('first-free').className],
                           buttons: [byId('btn-first-change').textContent, byId('btn-first-ok').textContent],
                           joined: calls('check_client').length, line: byId('launch-msg').textContent, misfits: misfits() });
      done(out);
    })();)JS",
                     Json::array({offered}));
  EXPECT_EQ(asked["same"], true) << asked.dump();
  EXPECT_EQ(asked["asked"], 1);
  EXPECT_EQ(asked["box"], true);
  EXPECT_EQ(asked["title"], "WHERE SHOULD THE GAME BE INSTALLED?");
  EXPECT_EQ(asked["path"], (Json{offered, offered}));
  EXPECT_EQ(asked["free"], (Json{"NOT ENOUGH SPACE: 12.00 GB FREE, ~20.00 GB NEEDED", "loc-free low"}));
  EXPECT_EQ(asked["buttons"], (Json{"OTHER FOLDER…", "INSTALL HERE"}));
  EXPECT_EQ(asked["joined"], 0) << "Join waits for the answer";
  EXPECT_EQ(asked["line"], "CHECKING FOR UPDATES…");
  EXPECT_EQ(asked["misfits"], Json::array());
  EXPECT_GT(shell.save_screenshot("first-run-en").size(), 8u);

  // "Other folder": a cancelled or failed dialog changes nothing; a chosen folder replaces the
  // path and empties the free-space line, which is not measured again.
  Json changed = shell.run(prelude + R"JS(
    (async () => {
      const out = {};
      const pick = async (answer) => {
        stub('pick_client_folder', answer);
        const n = calls('pick_client_folder').length;
        byId('btn-first-change').click();
        await until(() => calls('pick_client_folder').length > n && !byId('btn-first-change').disabled, 5000);
        await sleep(100);
        return [byId('first-path').textContent, byId('first-free').textContent, byId('first-free').className];
      };
      out.cancelled = await pick(null);
      out.failed = await pick(refusal('blocking job abandoned'));
      out.relative = await pick('games');
      // "Install here" with a folder the program refuses: the box stays, the reason shows under Join.
      byId('btn-first-ok').click();
      await until(() => byId('launch-msg').classList.contains('err'), 5000);
      out.refused = [byId('launch-msg').textContent, shown('loc-first'), window.__answered, calls('set_client_dir').map((c) => c.args)];
      out.chosen = await pick(arguments[0]);
      const n = calls('client_location').length;
      stub('client_location', { dir: arguments[0], installed: false, chosen: true, free: 40 * GiB, needed: 20 * GiB });
      byId('btn-first-ok').click();
      out.answered = await until(() => window.__answered, 5000);
      out.after = [shown('loc-first'), askingLocation === null, calls('set_client_dir').map((c) => c.args).slice(1)];
      out.relocated = await until(() => calls('client_location').length > n && byId('loc-path').textContent === arguments[0], 5000);
      // Join goes on once the folder is chosen.
      out.launched = await until(() => byId('launch-msg').textContent === 'CLIENT STARTED. HAVE A GOOD ONE.', 10000);
      // Asked again, a chosen or installed folder answers at once without the box.
      for (const loc of [{ installed: false, chosen: true }, { installed: true, chosen: false }]) {
        stub('client_location', Object.assign({ dir: arguments[0], free: 0, needed: 0 }, loc));
        await askLocation();
      }
      out.later = [shown('loc-first'), askingLocation === null];
      done(out);
    })();)JS",
                       Json::array({chosen}));
  EXPECT_EQ(changed["cancelled"], (Json{offered, "NOT ENOUGH SPACE: 12.00 GB FREE, ~20.00 GB NEEDED", "loc-free low"})) << changed.dump();
  EXPECT_EQ(changed["failed"], changed["cancelled"]);
  EXPECT_EQ(changed["relative"], (Json{"games", "", "loc-free"}));
  EXPECT_EQ(changed["refused"], (Json{"CANNOT WRITE TO THAT FOLDER", true, false, {{{"dir", "games"}}}}));
  EXPECT_EQ(changed["chosen"], (Json{chosen, "", "loc-free"}));
  EXPECT_EQ(changed["answered"], true);
  EXPECT_EQ(changed["after"], (Json{false, true, {{{"dir", chosen}}}}));
  EXPECT_EQ(changed["relocated"], true);
  EXPECT_EQ(changed["launched"], true);
  EXPECT_EQ(changed["later"], (Json{false, true}));
  // The program recorded the folder and created it.
  EXPECT_EQ(settings_on_disk(env)["client_dir"], chosen);
  EXPECT_TRUE(fs::is_directory(chosen));
  expect_clean_end(shell);
}

// The first run as the player meets it: the question open, Join pressed and "Install here" refused,
// its reason under Join. At the window's first size and at its smallest, in both languages, the
// question, Join and that line are all in view at once: nothing to scroll to, nothing on top of
// anything else. The screenshots are saved for a person to look at ("first-run-LANG-WxH").
TEST(FirstRun, TheQuestionJoinAndItsLineAreInViewAtEverySize) {
  for (const char* lang : {"ka", "en"}) {
    SCOPED_TRACE(lang);
    testsupport::IsolatedEnv env;
    testsupport::write_text(env.app_dir() / "settings.json", std::string(R"({"language": ")") + lang + "\"}");
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();
    Json asked = shell.run(prelude + R"JS(
      (async () => {
        await page_ready();
        await startup_done();
        await show_online_home();
        stub('client_location', { dir: '/home/tamar/.local/share/Marrowgate/client', installed: false, chosen: false, free: 12 * GiB, needed: 20 * GiB });
        stub('set_client_dir', refusal('folder_error: Permission denied (os error 13)'));
        byId('btn-join').click();
        const out = { question: await until(() => shown('loc-first'), 5000) };
        byId('btn-first-ok').click();
        out.refused = await until(() => byId('launch-msg').classList.contains('err'), 5000);
        out.line = byId('launch-msg').textContent;
        out.expected = t('err_folder');
        done(out);
      })();)JS");
    ASSERT_EQ(asked["question"], true) << asked.dump();
    ASSERT_EQ(asked["refused"], true) << asked.dump();
    EXPECT_EQ(asked["line"], asked["expected"]);

    for (const auto& [w, h] : {std::pair{1180, 700}, std::pair{980, 600}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      Json rect = shell.command("/window/rect", {{"width", w}, {"height", h}});
      ASSERT_EQ(rect["width"], w) << rect.dump();
      ASSERT_EQ(rect["height"], h) << rect.dump();
      Json r = shell.run(prelude + R"JS(
        (async () => {
          const [w, h] = arguments;
          const sized = await until(() => innerWidth === w && innerHeight === h, 5000);
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
          const inside = (id) => { const [l, t, r, b] = box(byId(id)); return l >= 0 && t >= 40 && r <= innerWidth && b <= innerHeight; };
          const main = document.querySelector('.main');
          const parts = ['.status-row', '.hero', '.hero-sub', '#news', '#loc-first', '#btn-join', '#launch-msg']
            .map((css) => [css, document.querySelector(css)]).filter(([, el]) => shown(el));
          const overlaps = [];
          for (let i = 0; i < parts.length; ++i) {
            for (let j = i + 1; j < parts.length; ++j) {
              const [a, b] = [box(parts[i][1]), box(parts[j][1])];
              if (a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]) overlaps.push(parts[i][0] + ' / ' + parts[j][0]);
            }
          }
          done({ sized, inside: Object.fromEntries(['loc-first', 'btn-first-change', 'btn-first-ok', 'btn-join', 'launch-msg'].map((id) => [id, inside(id)])),
                 line: box(byId('launch-msg')), scrolls: main.scrollHeight > main.clientHeight, overlaps, misfits: misfits() });
        })();)JS",
                         Json::array({w, h}));
      EXPECT_EQ(r["sized"], true) << r.dump();
      EXPECT_EQ(r["inside"], (Json{{"loc-first", true}, {"btn-first-change", true}, {"btn-first-ok", true}, {"btn-join", true},
                                   {"launch-msg", true}}))
          << "the status line at " << r["line"];
      EXPECT_EQ(r["scrolls"], false);
      EXPECT_EQ(r["overlaps"], Json::array());
      EXPECT_EQ(r["misfits"], Json::array());
      EXPECT_GT(shell.save_screenshot("first-run-" + std::string(lang) + "-" + std::to_string(w) + "x" + std::to_string(h)).size(), 8u);
    }
    expect_clean_end(shell);
  }
}

TEST(MoveFlow, TheMoveAsksFirstShowsItsProgressAndReportsItsEnd) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const std::string dest = "/home/tamar/Games/Marrowgate";

  // An installed client: the question first, drawn by the page.
  Json asked = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      window.__calls.length = 0;
      stub('pick_client_folder', arguments[0]);
      stub('client_location', { dir: '/home/tamar/.local/share/Marrowgate/client', installed: true, chosen: true, free: 41 * GiB, needed: 4 * GiB + 12 * GiB });
      stub('move_client', held('move_client'));
      byId('btn-settings').click();
      byId('btn-move').click();
      const out = { asked: await until(() => shown('move-ask'), 5000) };
      out.text = byId('move-ask-text').textContent;
      out.buttons = [byId('btn-ask-cancel').textContent, byId('btn-ask-ok').textContent, document.activeElement.id];
      out.behind_inert = [document.querySelector('.titlebar').inert, byId('view-home').inert];
      out.covers = document.elementFromPoint(innerWidth - 20, 20).closest('#move-ask') !== null;
      out.misfits = misfits();
      // Colours with any transparency are written rgba(); the card must hide what is behind it.
      out.card = getComputedStyle(document.querySelector('#move-ask .ask-card')).backgroundColor;
      done(out);
    })();)JS",
                     Json::array({dest}));
  EXPECT_EQ(asked["asked"], true) << asked.dump();
  EXPECT_EQ(asked["text"], "THE GAME FILES (~12.00 GB) WILL BE MOVED TO:\n/home/tamar/Games/Marrowgate\n\nCONTINUE?")
      << "the folder keeps its letters as written";
  EXPECT_EQ(asked["buttons"], (Json{"BACK", "OK", "btn-ask-ok"}));
  EXPECT_EQ(asked["behind_inert"], (Json{true, true}));
  EXPECT_EQ(asked["covers"], true);
  EXPECT_EQ(asked["misfits"], Json::array());
  EXPECT_TRUE(asked["card"].get<std::string>().starts_with("rgb(")) << "the question's card lets the page behind show through: " << asked["card"];
  EXPECT_GT(shell.save_screenshot("move-question-en").size(), 8u);

  // Anything but OK leaves everything as it was: Back, Escape, a press beside the card.
  auto answer_with = [&](const std::string& how) {
    if (how == "escape") {
      EXPECT_EQ(e2e::type_keys(shell, {"\uE00C"}), nullptr);
    } else if (how == "beside") {
      EXPECT_EQ(e2e::click_at(shell, 30, 650), nullptr);
    }
    return shell.run(prelude + R"JS(
      (async () => {
        if (arguments[0] === 'back') byId('btn-ask-cancel').click();
        const closed = await until(() => !shown('move-ask'), 5000);
        await sleep(200);
        const out = { closed, moves: calls('move_client').length, busy: byId('btn-join').classList.contains('busy'),
                      move_enabled: !byId('btn-move').disabled, settings: shown('panel-settings'), inert: byId('view-home').inert };
        // Asked again for the next answer.
        byId('btn-move').click();
        out.again = await until(() => shown('move-ask'), 5000);
        done(out);
      })();)JS",
                     Json::array({how}));
  };
  for (const char* how : {"back", "escape", "beside"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(answer_with(how), (Json{{"closed", true}, {"moves", 0}, {"busy", false}, {"move_enabled", true},
                                      {"settings", true}, {"inert", false}, {"again", true}}));
  }

  // OK: the move runs with the home panel in view, Join busy and Move disabled; its events fill
  // the box and the line; the end is reported and the location read again.
  Json moved = shell.run(prelude + R"JS(
    (async () => {
      let seen = 0;
      await mgx.listen('client-progress', () => { seen += 1; });
      byId('btn-ask-ok').click();
      await until(() => waiting('move_client') === 1, 5000);
      const out = { during: [shown('panel-home'), byId('btn-join').classList.contains('busy'), byId('btn-move').disabled, byId('launch-msg').textContent],
                    args: calls('move_client').map((c) => c.args) };
      await emit('client-progress', { phase: 'move', done: 3 * GiB, total: 12 * GiB, speed: 157286400, eta: 58 });
      await until(() => seen === 1, 5000);
      out.progress = [byId('dl-phase').textContent, byId('dl-pct').textContent, byId('dl-size').textContent, byId('dl-speed').textContent,
                      byId('dl-eta').textContent, byId('launch-msg').textContent];
      await emit('client-progress', { phase: 'move_done', done: 1, total: 1, speed: 0, eta: 0 });
      await until(() => seen === 2, 5000);
      const located = calls('client_location').length;
      const read = calls('get_settings').length;
      release('move_client', arguments[0]);
      await until(() => !byId('btn-join').classList.contains('busy'), 5000);
      out.after = [byId('launch-msg').textContent, byId('launch-msg').className, byId('btn-move').disabled,
                   calls('get_settings').length - read, await until(() => calls('client_location').length > located, 5000)];
      out.box_goes = await until(() => !shown('dl'), 5000);
      done(out);
    })();)JS",
                     Json::array({dest}));
  EXPECT_EQ(moved["during"], (Json{true, true, true, "MOVING GAME FILES"})) << moved.dump();
  EXPECT_EQ(moved["args"], (Json{{{"dest", dest}}}));
  EXPECT_EQ(moved["progress"], (Json{"MOVING GAME FILES", "25%", "3.00 GB / 12.00 GB", "150.0 MB/s", "58S LEFT", "MOVING GAME FILES"}));
  EXPECT_EQ(moved["after"], (Json{"GAME FILES MOVED", "launch-msg", false, 1, true}));
  EXPECT_EQ(moved["box_goes"], true);
  expect_clean_end(shell);
}

TEST(MoveFlow, NoQuestionWithoutAClientAndNothingWhileWorkRuns) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await startup_done();
      as_signed_in();
      window.__calls.length = 0;
      const out = {};
      const notInstalled = { dir: '/home/tamar/.local/share/Marrowgate/client', installed: false, chosen: false, free: 41 * GiB, needed: 30 * GiB };
      stub('client_location', notInstalled);
      byId('btn-settings').click();
      await sleep(200);
      window.__calls.length = 0;

      // No folder chosen: nothing happens.
      stub('pick_client_folder', null);
      byId('btn-move').click();
      await sleep(400);
      out.no_folder = [calls('pick_client_folder').length, calls('client_location').length, calls('move_client').length];

      // No client installed: no question, the folder is recorded by the move at once.
      stub('pick_client_folder', '/srv/games/Marrowgate');
      stub('move_client', '/srv/games/Marrowgate');
      byId('btn-move').click();
      await until(() => byId('launch-msg').textContent === 'GAME FILES MOVED', 5000);
      out.not_installed = [shown('move-ask'), calls('move_client').map((c) => c.args), byId('launch-msg').textContent];

      // A refused move: its text under Join, everything usable again.
      stub('client_location', Object.assign({}, notInstalled, { installed: true }));
      stub('move_client', refusal('folder_not_empty'));
      byId('btn-settings').click();
      byId('btn-move').click();
      await until(() => shown('move-ask'), 5000);
      byId('btn-ask-ok').click();
      await until(() => byId('launch-msg').classList.contains('err'), 5000);
      out.refused = [byId('launch-msg').textContent, byId('btn-join').classList.contains('busy'), byId('btn-move').disabled];

      // One folder dialog at a time.
      byId('btn-settings').click();
      window.__calls.length = 0;
      stub('pick_client_folder', held('pick_client_folder'));
      byId('btn-move').click();
      byId('btn-move').click();
      await sleep(400);
      out.one_dialog = calls('pick_client_folder').length;
      release('pick_client_folder', null);
      await sleep(200);

      // While an install runs, Move does nothing.
      window.__calls.length = 0;
      stub('check_client', { needed: true, size: 1610612736, version: '1.4.0', managed: true });
      stub('client_info', { installed: false, path: null, managed: false, version: null });
      stub('install_client', held('install_client'));
      stub('pick_client_folder', '/srv/other');
      ensureClient();
      await until(() => waiting('install_client') === 1, 5000);
      byId('btn-move').click();
      await sleep(400);
      out.during_install = calls('pick_client_folder').length;
      release('install_client', 'x');
      done(out);
    })();)JS");
  EXPECT_EQ(r["no_folder"], (Json{1, 0, 0})) << r.dump();
  EXPECT_EQ(r["not_installed"], (Json{false, {{{"dest", "/srv/games/Marrowgate"}}}, "GAME FILES MOVED"}));
  EXPECT_EQ(r["refused"], (Json{"PICK AN EMPTY FOLDER", false, false}));
  EXPECT_EQ(r["one_dialog"], 1);
  EXPECT_EQ(r["during_install"], 0);
  expect_clean_end(shell);
}
