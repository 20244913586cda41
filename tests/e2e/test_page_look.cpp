// The main page's texts and look in the real program: both text tables, the capitals, the error
// texts, and the style sheet as the engine computes it.
#include <set>

#include "core/clock.hpp"
#include "core/session.hpp"
#include "devservices/game_server.hpp"
#include "devservices/server.hpp"
#include "e2e/page_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string& prelude = e2e::page_prelude;

using e2e::expect_clean_end;

std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The code points the pages' two font families draw (the Latin face and the Georgian face).
bool drawn_by_the_page_fonts(char32_t c) {
  static const std::pair<char32_t, char32_t> ranges[] = {
      {0x20, 0x7E},     {0xA0, 0xFF},     {0x131, 0x131},   {0x152, 0x153},   {0x2BB, 0x2BC},   {0x2C6, 0x2C6},
      {0x2DA, 0x2DA},   {0x2DC, 0x2DC},   {0x2013, 0x2014}, {0x2018, 0x201A}, {0x201C, 0x201E}, {0x2022, 0x2022},
      {0x2026, 0x2026}, {0x2032, 0x2033}, {0x2039, 0x203A}, {0x2044, 0x2044}, {0x20AC, 0x20AC}, {0x2122, 0x2122},
      {0x2212, 0x2212}, {0x2215, 0x2215}, {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FF},
      {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF}, {0x2D00, 0x2D25}, {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}};
  for (auto [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

}  // namespace

TEST(MainPageTexts, BothLanguagesHoldEveryKeyAndShowItInCapitals) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const char* source = std::getenv("MGX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string markup = testsupport::read_text(fs::path(source) / "ui" / "index.html");

  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      const out = {};
      const ka = Object.keys(I18N.ka), en = Object.keys(I18N.en);
      out.languages = Object.keys(I18N);
      out.counts = [ka.length, en.length];
      out.same_order = JSON.stringify(ka) === JSON.stringify(en);
      const holes = (s) => (s.match(/\{[a-z]\}/g) || []).sort().join('');
      out.placeholders_differ = ka.filter((k) => holes(I18N.ka[k]) !== holes(I18N.en[k]));
      out.empty = ka.filter((k) => !I18N.ka[k]).concat(en.filter((k) => !I18N.en[k]));
      out.same_in_both = ka.filter((k) => I18N.ka[k] === I18N.en[k]);
      out.georgian_without_georgian = ka.filter((k) => !/[\u10d0-\u10ff]/.test(I18N.ka[k]));
      out.latin_lower_in_georgian = ka.filter((k) => /[a-z]/.test(I18N.ka[k].replace(/\{[a-z]\}/g, '')));

      // Every key of both languages as shown, with every placeholder filled.
      const values = { p: 3, m: 8, e: 'E', s: '1.5 GB', t: '2:05', g: 23, f: '12.00 GB', n: '20.00 GB', d: '/GAMES', v: '0.3.0' };
      out.shown = {};
      for (const l of ['ka', 'en']) {
        lang = l;
        out.shown[l] = Object.fromEntries(ka.map((k) => [k, t(k, values)]));
      }
      const all = (l) => Object.values(out.shown[l]);
      out.unfilled = all('ka').concat(all('en')).filter((s) => /\{[a-z]\}/.test(s));
      out.ka_not_capitals = all('ka').filter((s) => /[\u10d0-\u10ff]/.test(s) || /[a-z]/.test(s));
      out.ka_without_capitals = ka.filter((k) => /[\u10d0-\u10ff]/.test(I18N.ka[k]) && !/[\u1c90-\u1cbf]/.test(out.shown.ka[k]));
      out.en_not_upper = all('en').filter((s) => s !== s.toUpperCase());

      lang = 'ka';
      out.ka_online = t('status_online', { p: 3, m: 8 });
      out.ka_missing = t('no_such_key');
      out.ka_value = t('err_generic', { e: 'Abc ქ' });
      lang = 'en';
      out.en_online = t('status_online', { p: 3, m: 8 });
      out.en_generic = t('err_generic', { e: 'abc' });
      out.en_missing = t('no_such_key');
      out.en_full_rules = t('err_generic', { e: 'straße' });
      out.en_special = t('err_generic', { e: "$& $1 $'" });
      I18N.en.__twice = '{p} and {p}';
      out.en_twice = t('__twice', { p: 1 });
      delete I18N.en.__twice;
      lang = 'de';
      out.other = [t('join'), t('status_offline')];
      out.mtavruli = mtavruli('\u10cf\u10d0\u10ef\u10ff\u1100 a1');

      // Relabelling follows the language; the markup holds the Georgian display texts.
      lang = 'en';
      applyI18n();
      out.en_mismatches = i18n_mismatches();
      out.en_document = [document.documentElement.lang, byId('btn-login').textContent.trim(), byId('btn-logout').textContent];
      lang = 'ka';
      applyI18n();
      out.ka_mismatches = i18n_mismatches();
      const doc = new DOMParser().parseFromString(arguments[0], 'text/html');
      out.markup_keys = doc.querySelectorAll('[data-i18n]').length;
      out.markup_stale = [...doc.querySelectorAll('[data-i18n]')].filter((el) => el.textContent !== t(el.dataset.i18n)).map((el) => el.dataset.i18n);
      out.markup_unknown = [...doc.querySelectorAll('[data-i18n]')].map((el) => el.dataset.i18n).filter((k) => !ka.includes(k));
      done(out);
    })();)JS",
                     Json::array({markup}));

  EXPECT_EQ(r["languages"], (Json{"ka", "en"})) << r.dump();
  EXPECT_EQ(r["counts"], (Json{78, 78}));
  EXPECT_EQ(r["same_order"], true);
  EXPECT_EQ(r["placeholders_differ"], Json::array());
  EXPECT_EQ(r["empty"], Json::array());
  EXPECT_EQ(r["same_in_both"], (Json{"marrowgate", "login_sub", "join_hint"}));
  EXPECT_EQ(r["georgian_without_georgian"], (Json{"marrowgate", "login_sub", "join_hint"}));
  EXPECT_EQ(r["latin_lower_in_georgian"], Json::array());
  EXPECT_EQ(r["unfilled"], Json::array());
  EXPECT_EQ(r["ka_not_capitals"], Json::array());
  EXPECT_EQ(r["ka_without_capitals"], Json::array());
  EXPECT_EQ(r["en_not_upper"], Json::array());

  EXPECT_EQ(r["ka_online"], "ᲝᲜᲚᲐᲘᲜ · 3 / 8 ᲛᲝᲗᲐᲛᲐᲨᲔ");
  EXPECT_EQ(r["ka_missing"], "no_such_key") << "Georgian capitals leave Latin letters alone";
  EXPECT_EQ(r["ka_value"], "ᲨᲔᲪᲓᲝᲛᲐ: Abc Ქ");
  EXPECT_EQ(r["en_online"], "ONLINE · 3 / 8 PLAYERS");
  EXPECT_EQ(r["en_generic"], "ERROR: ABC");
  EXPECT_EQ(r["en_missing"], "NO_SUCH_KEY");
  EXPECT_EQ(r["en_full_rules"], "ERROR: STRASSE");
  EXPECT_EQ(r["en_special"], "ERROR: $& $1 $'");
  EXPECT_EQ(r["en_twice"], "1 AND {P}");
  EXPECT_EQ(r["other"], (Json{"JOIN", "SERVER UNREACHABLE"}));
  EXPECT_EQ(r["mtavruli"], "\u10cf\u1c90\u1caf\u1cbf\u1100 a1");

  EXPECT_EQ(r["en_mismatches"], Json::array());
  EXPECT_EQ(r["en_document"], (Json{"en", "SIGN IN WITH DISCORD", "SIGN OUT"}));
  EXPECT_EQ(r["ka_mismatches"], Json::array());
  EXPECT_EQ(r["markup_keys"], 36);
  EXPECT_EQ(r["markup_stale"], Json::array());
  EXPECT_EQ(r["markup_unknown"], Json::array());

  // Every character shown comes from the page's own faces; the arrow of one error text is the
  // only one left to the system's fonts, and the line breaks of the move question are no glyphs.
  std::set<std::string> outside;
  for (const char* l : {"ka", "en"})
    for (const auto& [key, text] : r["shown"][l].items())
      for (char32_t c : code_points(text.get<std::string>()))
        if (!drawn_by_the_page_fonts(c) && c != U'\n' && !(key == "err_discord_client_id_missing" && c == U'→'))
          outside.insert(std::string(l) + " " + key);
  EXPECT_EQ(outside, std::set<std::string>{});
  expect_clean_end(shell);
}

TEST(MainPageTexts, NativeErrorsMapToTheirTexts) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const std::string long_error = "spawn_failed: " + std::string(286, 'x');
  struct Case {
    Json error;
    std::string text;
  } cases[] = {
      {"not_logged_in", "SIGN IN WITH DISCORD FIRST"},
      {"client_not_found", "CLIENT NOT FOUND — SET IT IN SETTINGS"},
      {"launch: client_missing", "CLIENT NOT FOUND — SET IT IN SETTINGS"},
      {"discord_client_id_missing", "DISCORD CLIENT ID NOT SET (SETTINGS → ADVANCED)"},
      {"oauth_timeout", "SIGN-IN TIMED OUT"},
      {"download_failed: manifest: timeout", "DOWNLOAD FAILED — CHECK YOUR CONNECTION"},
      {"disk_full: 23", "NOT ENOUGH DISK SPACE (~23 GB NEEDED)"},
      {"disk_full", "NOT ENOUGH DISK SPACE (~? GB NEEDED)"},
      {"disk_full: about 7", "NOT ENOUGH DISK SPACE (~? GB NEEDED)"},
      {"extract_failed: entry", "INSTALL FAILED — PLEASE TRY AGAIN"},
      {"install_failed: spawn", "INSTALL FAILED — PLEASE TRY AGAIN"},
      {"prepare_cancelled", "GTA V FILE UPDATE WAS CANCELLED"},
      {"move_game_running", "CLOSE THE GAME FIRST"},
      {"folder_not_empty", "PICK AN EMPTY FOLDER"},
      {"folder_error: not an absolute path", "CANNOT WRITE TO THAT FOLDER"},
      {"move_failed: copy", "MOVE FAILED — THE OLD FILES ARE UNTOUCHED"},
      {"prepare_failed: exit 2", "COULD NOT PREPARE GTA V FILES — CHECK THE GTA V FOLDER IN SETTINGS"},
      {"loopback_bind_failed: Address already in use", "PORT 53682 IS IN USE"},
      {"oauth_error: access_denied", "SIGN-IN CANCELLED"},
      // The first rule that matches decides.
      {"download_failed: disk_full: 3", "DOWNLOAD FAILED — CHECK YOUR CONNECTION"},
      {"oauth_state_mismatch", "ERROR: OAUTH_STATE_MISMATCH"},
      {"token_exchange_failed: HTTP 400", "ERROR: TOKEN_EXCHANGE_FAILED: HTTP 400"},
      {long_error, "ERROR: " + [&] {
         std::string s = long_error.substr(0, 120);
         for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }()},
      {"", "ERROR: "},
      {nullptr, "ERROR: "},
  };
  Json errors = Json::array();
  for (const auto& c : cases) errors.push_back(c.error);
  Json r = shell.run(prelude + "page_ready().then(() => done(arguments[0].map((e) => errText(e === null ? undefined : e))));",
                     Json::array({errors}));
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r[i], cases[i].text) << cases[i].error;

  // Sizes as the install and location lines show them.
  Json sizes = shell.run(prelude + R"JS(
    done([0, 512, 1536, -5, 1048575, 1048576, 1572864, 104857599, 104857600, 1073741823, 1073741824, 23622320128].map(fmtBytes));)JS");
  EXPECT_EQ(sizes, (Json{"0 KB", "1 KB", "2 KB", "0 KB", "1024 KB", "1.0 MB", "1.5 MB", "100.0 MB", "100 MB", "1024 MB",
                         "1.00 GB", "22.00 GB"}));
  expect_clean_end(shell);
}

TEST(MainPageLook, TheStyleSheetGivesThePaletteLayoutAndMotion) {
  testsupport::IsolatedEnv env;
  ASSERT_TRUE(core::write_stored_session(
      core::Session{"tok", "ref", core::now_secs() + 3600,
                       core::DiscordUser{"18446744073709551615", "a_player_with_a_very_long_name", std::nullopt, std::nullopt}}));
  devservices::Server server;
  devservices::GameServer game(server);
  testsupport::write_text(env.app_dir() / "server-test.txt", game.address());
  // A player who has chosen the client's folder: the first-run question stays closed, so the
  // home panel shows as it does on every later start.
  const std::string chosen = (env.root() / "games" / "Marrowgate").string();
  testsupport::write_text(env.app_dir() / "settings.json", Json{{"client_dir", chosen}}.dump());
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  Json r = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      await until(() => byId('dot').className === 'dot on');
      // Start-up's own client work turns Join busy for a moment: its resting look is the one read.
      await until(() => byId('launch-msg').classList.contains('err') || byId('launch-msg').textContent === t('game_done'));
      await until(() => !byId('btn-join').classList.contains('busy'));
      await sleep(300);
      const style = (el, props) => {
        const c = getComputedStyle(typeof el === 'string' ? document.querySelector(el) : el);
        return Object.fromEntries(props.map((p) => [p, c.getPropertyValue(p).trim()]));
      };
      const out = {};
      out.root = style(document.documentElement, ['--bg', '--cream', '--cream-dim', '--cream-faint', '--amber', '--amber-hi',
        '--amber-dim', '--panel', '--panel-line', '--red', '--green', '--font']);
      out.body = style('body', ['background-color', 'color', 'font-weight', 'letter-spacing', 'overflow-x', 'overflow-y',
        'margin-top', '-webkit-user-select']);
      out.page_scrolls = document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth;
      out.bar = style('.titlebar', ['position', 'height', 'z-index', 'padding-left', 'justify-content']);
      out.bar_box = (({ top, height, width }) => [top, height, width === innerWidth])(document.querySelector('.titlebar').getBoundingClientRect());
      out.bg = style('#bg', ['position', 'z-index', 'background-size', 'background-repeat', 'background-position-x', 'background-position-y', 'filter']);
      out.bg_picture = /assets\/img\/bg_street\.png/.test(getComputedStyle(byId('bg')).backgroundImage);
      out.bg_shade = getComputedStyle(byId('bg'), '::after').backgroundImage.match(/gradient/g).length;
      out.grain = style('.grain', ['position', 'z-index', 'opacity', 'mix-blend-mode', 'pointer-events', 'background-size']);
      out.grain_picture = getComputedStyle(document.querySelector('.grain')).backgroundImage.startsWith('url("data:image/svg+xml');
      out.animations = document.getAnimations().filter((a) => a.animationName).map((a) => {
        const el = a.effect.target;
        const timing = a.effect.getTiming();
        return [a.animationName, el.id || el.className, timing.duration, timing.iterations, timing.direction,
                timing.iterations === Infinity ? a.playState : 'once'];
      }).sort();
      const picture = new Image();
      picture.src = 'assets/img/bg_street.png';
      await picture.decode();
      out.picture = [picture.naturalWidth, picture.naturalHeight];
      out.logos = [...document.images].filter((i) => shown(i) && i.id !== 'avatar').map((i) => [i.className, i.complete && i.naturalWidth]);
      out.fonts = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight).sort();
      out.home = (({ top, left }) => [top, left])(byId('view-home').getBoundingClientRect());
      out.side = [document.querySelector('.side').getBoundingClientRect().width, style('.side', ['border-right-color', 'padding-top'])];
      out.nav_active = style('.nav-btn.active', ['color', 'border-left-color', 'border-left-width', 'text-transform', 'font-size', 'font-weight']);
      out.nav_idle = style('.nav-btn:not(.active)', ['color', 'border-left-color']);
      out.dot = style('#dot', ['background-color', 'width', 'height', 'border-radius']);
      out.hero = style('.hero', ['font-size', 'font-weight', 'line-height', 'max-width']);
      out.hero_sub = style('.hero-sub', ['color', 'font-size']);
      out.news = style('.news-item', ['border-left-color', 'border-left-width', 'background-color']);
      out.join = style('#btn-join', ['background-color', 'color', 'min-width', 'font-size', 'font-weight', 'text-transform']);
      out.join_box = byId('btn-join').getBoundingClientRect().width >= 300;
      out.avatar = style('#avatar', ['width', 'height', 'border-radius', 'background-color']);
      out.avatar_src = byId('avatar').getAttribute('src');
      out.name = [style('#acc-name', ['text-overflow', 'white-space', 'max-width']), byId('acc-name').scrollWidth > byId('acc-name').clientWidth];
      out.card = style('.login-card', ['background-color', 'min-width', 'border-top-color', 'box-shadow', 'animation-name', 'animation-duration']);
      out.discord = style('#btn-login', ['background-color', 'color', 'border-top-color', 'font-size', 'letter-spacing']);
      out.error_line = style('#login-err', ['color', 'font-size', 'min-height']);
      out.hidden_wins = ['dl', 'loc-first', 'restart-veil'].map((id) => getComputedStyle(byId(id)).display);
      out.misfits = misfits();
      byId('btn-settings').click();
      await sleep(600);
      out.settings_misfits = misfits();
      out.main_scroll = style('.main', ['overflow-y']);
      done(out);
    })();)JS");

  EXPECT_EQ(r["root"], (Json{{"--bg", "#0a0908"},
                              {"--cream", "#efe6d2"},
                              {"--cream-dim", "rgba(239, 230, 210, .55)"},
                              {"--cream-faint", "rgba(239, 230, 210, .18)"},
                              {"--amber", "#c7923e"},
                              {"--amber-hi", "#e3b265"},
                              {"--amber-dim", "#6b4a1e"},
                              {"--panel", "rgba(14, 11, 8, .62)"},
                              {"--panel-line", "rgba(239, 230, 210, .10)"},
                              {"--red", "#c4453a"},
                              {"--green", "#7cb46b"},
                              {"--font", R"("MGXLabel", "MGXGeo", "Barlow Condensed", "Arial Narrow", sans-serif)"}}))
      << r.dump();
  EXPECT_EQ(r["body"], (Json{{"background-color", "rgb(10, 9, 8)"},
                              {"color", "rgb(239, 230, 210)"},
                              {"font-weight", "500"},
                              {"letter-spacing", "0.64px"},
                              {"overflow-x", "hidden"},
                              {"overflow-y", "hidden"},
                              {"margin-top", "0px"},
                              {"-webkit-user-select", "none"}}));
  EXPECT_EQ(r["page_scrolls"], false);
  EXPECT_EQ(r["bar"], (Json{{"position", "fixed"}, {"height", "40px"}, {"z-index", "20"}, {"padding-left", "14px"}, {"justify-content", "space-between"}}));
  EXPECT_EQ(r["bar_box"], (Json{0, 40, true}));
  EXPECT_EQ(r["bg"], (Json{{"position", "fixed"},
                            {"z-index", "0"},
                            {"background-size", "cover"},
                            {"background-repeat", "no-repeat"},
                            {"background-position-x", "50%"},
                            {"background-position-y", "62%"},
                            {"filter", "saturate(0.92) brightness(0.78)"}}));
  EXPECT_EQ(r["bg_picture"], true);
  EXPECT_EQ(r["bg_shade"], 3);
  EXPECT_EQ(r["grain"], (Json{{"position", "fixed"},
                               {"z-index", "1"},
                               {"opacity", "0.07"},
                               {"mix-blend-mode", "overlay"},
                               {"pointer-events", "none"},
                               {"background-size", "160px 160px"}}));
  EXPECT_EQ(r["grain_picture"], true);
  EXPECT_EQ(r["animations"], (Json{{"drift", "bg", 40000, nullptr, "alternate", "running"},
                                   {"pulse", "dot", 2400, nullptr, "normal", "running"},
                                   {"rise", "panel-home", 450, 1, "normal", "once"}}))
      << "endless animations report an infinite iteration count (null in JSON)";
  EXPECT_EQ(r["picture"], (Json{1536, 864}));
  EXPECT_EQ(r["logos"], Json::array({Json::array({"tb-logo", 512}), Json::array({"side-logo", 512})}));
  EXPECT_EQ(r["fonts"], (Json{"MGXGeo 500", "MGXGeo 600", "MGXLabel 500", "MGXLabel 600"}));
  EXPECT_EQ(r["home"], (Json{40, 0}));
  EXPECT_EQ(r["side"], (Json{250, {{"border-right-color", "rgba(239, 230, 210, 0.1)"}, {"padding-top", "34px"}}}));
  EXPECT_EQ(r["nav_active"], (Json{{"color", "rgb(239, 230, 210)"},
                                    {"border-left-color", "rgb(199, 146, 62)"},
                                    {"border-left-width", "2px"},
                                    {"text-transform", "uppercase"},
                                    {"font-size", "14px"},
                                    {"font-weight", "600"}}));
  EXPECT_EQ(r["nav_idle"], (Json{{"color", "rgba(239, 230, 210, 0.55)"}, {"border-left-color", "rgba(0, 0, 0, 0)"}}));
  EXPECT_EQ(r["dot"], (Json{{"background-color", "rgb(124, 180, 107)"}, {"width", "8px"}, {"height", "8px"}, {"border-radius", "50%"}}));
  EXPECT_EQ(r["hero"], (Json{{"font-size", "54px"}, {"font-weight", "600"}, {"line-height", "54px"}, {"max-width", "640px"}}));
  EXPECT_EQ(r["hero_sub"], (Json{{"color", "rgb(199, 146, 62)"}, {"font-size", "16px"}}));
  EXPECT_EQ(r["news"], (Json{{"border-left-color", "rgb(199, 146, 62)"}, {"border-left-width", "2px"}, {"background-color", "rgba(14, 11, 8, 0.62)"}}));
  EXPECT_EQ(r["join"], (Json{{"background-color", "rgb(239, 230, 210)"},
                              {"color", "rgb(17, 17, 17)"},
                              {"min-width", "300px"},
                              {"font-size", "30px"},
                              {"font-weight", "600"},
                              {"text-transform", "uppercase"}}));
  EXPECT_EQ(r["join_box"], true);
  EXPECT_EQ(r["avatar"], (Json{{"width", "38px"}, {"height", "38px"}, {"border-radius", "50%"}, {"background-color", "rgb(34, 34, 34)"}}));
  // A 20-digit id: (id >> 22) mod 6 done on the whole number gives 3 (a double would give 4).
  EXPECT_EQ(r["avatar_src"], "https://cdn.discordapp.com/embed/avatars/3.png");
  EXPECT_EQ(r["name"], (Json{{{"text-overflow", "ellipsis"}, {"white-space", "nowrap"}, {"max-width", "140px"}}, true}));
  EXPECT_EQ(r["card"], (Json{{"background-color", "rgba(14, 11, 8, 0.62)"},
                              {"min-width", "420px"},
                              {"border-top-color", "rgba(239, 230, 210, 0.1)"},
                              {"box-shadow", "rgba(0, 0, 0, 0.6) 0px 30px 80px 0px"},
                              {"animation-name", "rise"},
                              {"animation-duration", "0.6s"}}));
  EXPECT_EQ(r["discord"], (Json{{"background-color", "rgb(88, 101, 242)"},
                                 {"color", "rgb(255, 255, 255)"},
                                 {"border-top-color", "rgb(106, 118, 255)"},
                                 {"font-size", "15px"},
                                 {"letter-spacing", "2.7px"}}));
  EXPECT_EQ(r["error_line"], (Json{{"color", "rgb(224, 138, 128)"}, {"font-size", "12px"}, {"min-height", "18px"}}));
  EXPECT_EQ(r["hidden_wins"], (Json{"none", "none", "none"}));
  EXPECT_EQ(r["misfits"], Json::array());
  EXPECT_EQ(r["settings_misfits"], Json::array());
  EXPECT_EQ(r["main_scroll"], (Json{{"overflow-y", "auto"}}));
  expect_clean_end(shell);
}

TEST(Pages, EveryPageLoadsWithoutAFault) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  ASSERT_EQ(shell.run(prelude + "page_ready().then(done);"), true);
  for (const char* page : {"overlay.html?lang=ka", "overlay.html?lang=en", "overlay.html", "index.html"}) {
    SCOPED_TRACE(page);
    shell.navigate(std::string("mgx://localhost/") + page);
    EXPECT_EQ(shell.get("/url"), std::string("mgx://localhost/") + page);
    Json loaded = shell.run(prelude + "(async () => { await until(() => document.readyState === 'complete'); await document.fonts.ready; await sleep(300); done(window.__faults); })();");
    EXPECT_EQ(loaded, Json::array());
  }
  EXPECT_EQ(shell.run(prelude + "page_ready().then(done);"), true);
  expect_clean_end(shell);
}
