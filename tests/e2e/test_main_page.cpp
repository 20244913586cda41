// The main page in the real program under Xvfb: start-up in each state, the server status line
// and its poll, and the title bar.
#include <optional>
#include <regex>

#include "core/clock.hpp"
#include "core/product.hpp"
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

void sign_in_on_disk(core::DiscordUser user) {
  ASSERT_TRUE(core::write_stored_session(core::Session{"tok", "ref", core::now_secs() + 3600, std::move(user)}));
}

// A game server stand-in with players, named in "server-test.txt" as the one to ask.
struct OnlineServer {
  explicit OnlineServer(const testsupport::IsolatedEnv& env) : game(server) {
    game.set_players(3, 48, "Marrowgate RP");
    testsupport::write_text(env.app_dir() / "server-test.txt", game.address() + "\n");
  }
  std::size_t checks() { return server.request_count(devservices::GameServer::dynamic_path); }
  devservices::Server server;
  devservices::GameServer game;
};

const std::regex latency(R"([0-9]+ MS)");

// Every later check of the game server is answered 503: the offline reply.
devservices::Fault unavailable() {
  devservices::Fault f;
  f.status = 503;
  return f;
}

}  // namespace

TEST(MainPageStart, SignedOutShowsTheSignInCardInTheStoredLanguage) {
  struct Case {
    const char* what;
    std::optional<std::string> settings;  // "settings.json", or none
    const char* lang;
    const char* button;
    const char* foot;
    const char* screenshot;
  } cases[] = {
      {"no settings file", std::nullopt, "ka", "ᲨᲔᲡᲕᲚᲐ DISCORD-ᲘᲗ", "ᲡᲐᲭᲘᲠᲝᲐ DISCORD-ᲘᲡ ᲐᲜᲒᲐᲠᲘᲨᲘ ᲓᲐ ᲡᲔᲠᲕᲔᲠᲘᲡ ᲬᲔᲕᲠᲝᲑᲐ",
       "signed-out-ka"},
      {"English", R"({"language": "en"})", "en", "SIGN IN WITH DISCORD",
       "A DISCORD ACCOUNT AND SERVER MEMBERSHIP ARE REQUIRED", "signed-out-en"},
      {"empty language", R"({"language": ""})", "ka", "ᲨᲔᲡᲕᲚᲐ DISCORD-ᲘᲗ",
       "ᲡᲐᲭᲘᲠᲝᲐ DISCORD-ᲘᲡ ᲐᲜᲒᲐᲠᲘᲨᲘ ᲓᲐ ᲡᲔᲠᲕᲔᲠᲘᲡ ᲬᲔᲕᲠᲝᲑᲐ", nullptr},
      {"a language without texts", R"({"language": "de"})", "de", "SIGN IN WITH DISCORD",
       "A DISCORD ACCOUNT AND SERVER MEMBERSHIP ARE REQUIRED", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::IsolatedEnv env;
    if (c.settings) testsupport::write_text(env.app_dir() / "settings.json", *c.settings);
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();
    Json r = shell.run(prelude + R"JS(
      (async () => {
        const out = { ready: await page_ready() };
        out.login = shown('view-login');
        out.home = shown('view-home');
        out.veil = shown('restart-veil');
        out.lang = document.documentElement.lang;
        out.title = document.title;
        out.button = byId('btn-login').textContent.trim();
        out.button_enabled = !byId('btn-login').disabled;
        out.foot = document.querySelector('.login-foot').textContent;
        out.word = document.querySelector('.login-word').textContent;
        out.sub = document.querySelector('.login-sub').textContent;
        out.error_line = byId('login-err').textContent;
        out.bar = [document.querySelector('.tb-title').textContent, byId('ver').textContent];
        out.mismatches = i18n_mismatches();
        out.misfits = misfits();
        out.fonts = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight).sort();
        // Start-up went on past the launcher-update check (no update offered): the ten-minute
        // update timer runs, Join is not busy and no update message shows.
        out.background_timer = await until(() => backgroundTimer !== null);
        out.join_busy = byId('btn-join').classList.contains('busy');
        out.launch_msg = byId('launch-msg').textContent;
        out.stored = await stored();
        done(out);
      })();)JS");
    EXPECT_EQ(r["ready"], true) << r.dump();
    EXPECT_EQ(r["login"], true);
    EXPECT_EQ(r["home"], false);
    EXPECT_EQ(r["veil"], false);
    EXPECT_EQ(r["lang"], c.lang);
    EXPECT_EQ(r["title"], "Marrowgate");
    EXPECT_EQ(r["button"], c.button);
    EXPECT_EQ(r["button_enabled"], true);
    EXPECT_EQ(r["foot"], c.foot);
    EXPECT_EQ(r["word"], "MARROWGATE");
    EXPECT_EQ(r["sub"], "MGX · 2008");
    EXPECT_EQ(r["error_line"], "");
    EXPECT_EQ(r["bar"], (Json{"MARROWGATE", "v" + std::string(core::launcher_version)})) << "the program's own version";
    EXPECT_EQ(r["mismatches"], Json::array());
    EXPECT_EQ(r["misfits"], Json::array());
    if (std::string(c.lang) == "ka") {
      EXPECT_EQ(r["fonts"], (Json{"MGXGeo 500", "MGXGeo 600", "MGXLabel 500", "MGXLabel 600"}));
    } else {
      EXPECT_EQ(r["fonts"], (Json{"MGXLabel 500", "MGXLabel 600"})) << "no Georgian text, no Georgian font fetched";
    }
    EXPECT_EQ(r["background_timer"], true);
    EXPECT_EQ(r["join_busy"], false);
    EXPECT_EQ(r["launch_msg"], "");
    EXPECT_EQ(r["stored"], e2e::nothing_stored);
    if (c.screenshot) {
      EXPECT_GT(shell.save_screenshot(c.screenshot).size(), 8u);
    }
    expect_clean_end(shell);
  }
}

TEST(MainPageStart, SignedInShowsHomeWithTheAccountAndTheServerStatus) {
  struct Case {
    const char* lang;
    const char* hero;
    const char* online;
    const char* offline;
  } cases[] = {
      {"ka", "MARROWGATE ᲒᲔᲚᲝᲓᲔᲑᲐ", "ᲝᲜᲚᲐᲘᲜ · 3 / 48 ᲛᲝᲗᲐᲛᲐᲨᲔ", "ᲡᲔᲠᲕᲔᲠᲘ ᲛᲘᲣᲬᲕᲓᲝᲛᲔᲚᲘᲐ"},
      {"en", "MARROWGATE IS WAITING", "ONLINE · 3 / 48 PLAYERS", "SERVER UNREACHABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    testsupport::IsolatedEnv env;
    testsupport::write_text(env.app_dir() / "settings.json", std::string(R"({"language": ")") + c.lang + "\"}");
    sign_in_on_disk(core::DiscordUser{"80351110224678912", "tamar_q", "Tamar Q.", std::nullopt});
    OnlineServer server(env);
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();

    Json r = shell.run(prelude + R"JS(
      (async () => {
        const out = { ready: await page_ready() };
        out.answered = await until(() => byId('dot').className !== 'dot');
        out.views = [shown('view-login'), shown('view-home'), shown('panel-home'), shown('panel-settings')];
        out.nav = [...document.querySelectorAll('.nav-btn')].map((b) => [b.dataset.view, shown(b), b.classList.contains('active')]);
        out.account = shown('account');
        out.name = byId('acc-name').textContent;
        out.avatar = byId('avatar').getAttribute('src');
        out.dot = byId('dot').className;
        out.status = byId('status-text').textContent;
        out.ping = byId('status-ping').textContent;
        out.hero = document.querySelector('.hero').textContent;
        out.lang = document.documentElement.lang;
        out.mismatches = i18n_mismatches();
        out.misfits = misfits();
        out.background_timer = await until(() => backgroundTimer !== null);
        out.stored = await stored();
        done(out);
      })();)JS");
    EXPECT_EQ(r["ready"], true) << r.dump();
    EXPECT_EQ(r["answered"], true);
    EXPECT_EQ(r["views"], (Json{false, true, true, false}));
    EXPECT_EQ(r["nav"], (Json{{"home", true, true}, {"settings", true, false}, {"login", false, false}}));
    EXPECT_EQ(r["account"], true);
    EXPECT_EQ(r["name"], "Tamar Q.");
    EXPECT_EQ(r["avatar"], "https://cdn.discordapp.com/embed/avatars/5.png");
    EXPECT_EQ(r["dot"], "dot on");
    EXPECT_EQ(r["status"], c.online);
    EXPECT_TRUE(std::regex_match(r["ping"].get<std::string>(), latency)) << r["ping"];
    EXPECT_EQ(r["hero"], c.hero);
    EXPECT_EQ(r["lang"], c.lang);
    EXPECT_EQ(r["mismatches"], Json::array());
    EXPECT_EQ(r["misfits"], Json::array());
    EXPECT_EQ(r["background_timer"], true);
    EXPECT_EQ(r["stored"], e2e::nothing_stored);
    EXPECT_GT(shell.save_screenshot(std::string("home-online-") + c.lang).size(), 8u);

    // The server goes away: the next check (run sooner here) shows the offline state.
    server.server.add_fault(devservices::GameServer::dynamic_path, unavailable());
    Json off = shell.run(prelude + R"JS(
      (async () => {
        startStatusTimer(200);
        const out = { changed: await until(() => byId('dot').className === 'dot off') };
        out.status = byId('status-text').textContent;
        out.ping = byId('status-ping').textContent;
        out.misfits = misfits();
        done(out);
      })();)JS");
    EXPECT_EQ(off, (Json{{"changed", true}, {"status", c.offline}, {"ping", ""}, {"misfits", Json::array()}}));
    EXPECT_GT(shell.save_screenshot(std::string("home-offline-") + c.lang).size(), 8u);
    expect_clean_end(shell);
  }
}

TEST(MainPageStatus, PollsOnlyWhileTheSignedInViewShowsAndFollowsTheServer) {
  testsupport::IsolatedEnv env;
  OnlineServer server(env);
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  // Signed out on the sign-in card: no check at start-up, none from the (quickened) poll.
  Json ready = shell.run(prelude + "(async () => { const ok = await page_ready(); startStatusTimer(150); await sleep(1200); done(ok); })();");
  ASSERT_EQ(ready, true);
  EXPECT_EQ(server.checks(), 0u);

  // The settings panel before sign-in lies in the signed-in view: the poll runs there.
  Json settings = shell.run(prelude + R"JS(
    (async () => {
      byId('btn-settings').click();
      const out = { views: [shown('view-login'), shown('view-home'), shown('panel-home'), shown('panel-settings')] };
      out.nav = [...document.querySelectorAll('.nav-btn')].map((b) => [b.dataset.view, shown(b), b.classList.contains('active')]);
      out.account = shown('account');
      out.polled = await until(() => byId('dot').className === 'dot on');
      out.status = byId('status-text').textContent;
      out.misfits = misfits();
      done(out);
    })();)JS");
  EXPECT_EQ(settings["views"], (Json{false, true, false, true})) << settings.dump();
  EXPECT_EQ(settings["nav"], (Json{{"home", false, false}, {"settings", true, true}, {"login", true, false}}));
  EXPECT_EQ(settings["account"], false);
  EXPECT_EQ(settings["polled"], true);
  EXPECT_EQ(settings["status"], "ᲝᲜᲚᲐᲘᲜ · 3 / 48 ᲛᲝᲗᲐᲛᲐᲨᲔ");
  EXPECT_EQ(settings["misfits"], Json::array());
  EXPECT_GT(server.checks(), 0u);

  // A reply that is no JSON fails the command: offline, the latency keeps its last text.
  server.game.set_dynamic("<html>maintenance</html>", "text/html");
  Json rejected = shell.run(prelude + R"JS(
    (async () => {
      // A poll sent before the server changed may still land online with a new latency: the
      // text to keep is the one the last online reply left, whenever that came.
      let before = byId('status-ping').textContent;
      const watch = new MutationObserver(() => {
        if (byId('dot').className === 'dot on') before = byId('status-ping').textContent;
      });
      watch.observe(byId('status-ping'), { childList: true, characterData: true, subtree: true });
      watch.observe(byId('dot'), { attributes: true });
      const changed = await until(() => byId('dot').className === 'dot off');
      watch.disconnect();
      done({ changed, before, after: byId('status-ping').textContent, status: byId('status-text').textContent });
    })();)JS");
  EXPECT_EQ(rejected["changed"], true) << rejected.dump();
  EXPECT_TRUE(std::regex_match(rejected["before"].get<std::string>(), latency)) << rejected.dump();
  EXPECT_EQ(rejected["after"], rejected["before"]);
  EXPECT_EQ(rejected["status"], "ᲡᲔᲠᲕᲔᲠᲘ ᲛᲘᲣᲬᲕᲓᲝᲛᲔᲚᲘᲐ");

  // An offline reply (the server answers 503): offline and no latency.
  server.server.add_fault(devservices::GameServer::dynamic_path, unavailable());
  Json offline = shell.run(prelude + R"JS(
    (async () => {
      const changed = await until(() => byId('status-ping').textContent === '');
      done({ changed, dot: byId('dot').className, status: byId('status-text').textContent });
    })();)JS");
  EXPECT_EQ(offline, (Json{{"changed", true}, {"dot", "dot off"}, {"status", "ᲡᲔᲠᲕᲔᲠᲘ ᲛᲘᲣᲬᲕᲓᲝᲛᲔᲚᲘᲐ"}}));

  // Back online, with other figures.
  server.server.clear_faults(devservices::GameServer::dynamic_path);
  server.game.set_players(7, 64, "Marrowgate RP");
  Json back = shell.run(prelude + R"JS(
    (async () => {
      const changed = await until(() => byId('dot').className === 'dot on');
      done({ changed, status: byId('status-text').textContent, ping: byId('status-ping').textContent });
    })();)JS");
  EXPECT_EQ(back["changed"], true) << back.dump();
  EXPECT_EQ(back["status"], "ᲝᲜᲚᲐᲘᲜ · 7 / 64 ᲛᲝᲗᲐᲛᲐᲨᲔ");
  EXPECT_TRUE(std::regex_match(back["ping"].get<std::string>(), latency)) << back.dump();

  // Back to the sign-in card: the poll stops asking.
  Json left = shell.run(prelude + "(async () => { byId('nav-back').click(); await sleep(400); done([shown('view-login'), shown('view-home')]); })();");
  EXPECT_EQ(left, (Json{true, false}));
  const std::size_t before = server.checks();
  shell.run(prelude + "sleep(1200).then(() => done(true));");
  EXPECT_EQ(server.checks(), before);
  expect_clean_end(shell);
}

TEST(MainPageWindow, TheTitleBarMovesTheWindowAndItsButtonsWork) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  e2e::Pointer pointer(shell.display());
  ASSERT_TRUE(pointer.ok());
  Json layout = shell.run(prelude + R"JS(
    (async () => {
      await page_ready();
      const box = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
      const bar = document.querySelector('.titlebar');
      done({
        regions: [...document.querySelectorAll('[data-mgx-drag-region]')].map((el) => el.className),
        bar: [bar.getBoundingClientRect().height, getComputedStyle(bar).position, bar.getBoundingClientRect().width === innerWidth],
        titles: ['btn-settings', 'btn-min', 'btn-close'].map((id) => byId(id).title),
        title_text: box(document.querySelector('.tb-title')),
        settings: box(byId('btn-settings')),
        close: box(byId('btn-close')),
      });
    })();)JS");
  EXPECT_EQ(layout["regions"], (Json{"titlebar", "tb-left", "tb-title"})) << layout.dump();
  EXPECT_EQ(layout["bar"], (Json{40, "fixed", true}));
  EXPECT_EQ(layout["titles"], (Json{"settings", "minimize", "close"}));

  auto rect = [&] { return shell.get("/window/rect"); };
  Json start = rect();
  const int x = start["x"], y = start["y"];
  // Dragging the title moves the window with the pointer.
  pointer.drag(x + layout["title_text"][0].get<int>(), y + layout["title_text"][1].get<int>(),
               x + layout["title_text"][0].get<int>() - 150, y + layout["title_text"][1].get<int>() + 90,
               [&] { return rect()["x"] == x - 150 && rect()["y"] == y + 90; });
  ASSERT_TRUE(e2e::wait_until([&] { return rect()["x"] == x - 150; }, 5s)) << rect().dump() << " from " << start.dump();
  EXPECT_EQ(rect()["y"], y + 90);

  // A press on a title-bar button is a click, not a drag.
  Json moved = rect();
  const int mx = moved["x"], my = moved["y"];
  pointer.drag(mx + layout["settings"][0].get<int>(), my + layout["settings"][1].get<int>(),
               mx + layout["settings"][0].get<int>() + 2, my + layout["settings"][1].get<int>());
  Json after = shell.run(prelude + "(async () => { await until(() => shown('panel-settings'), 3000); done(shown('panel-settings')); })();");
  EXPECT_EQ(after, true);
  EXPECT_EQ(rect(), moved);

  // The close button ends the program.
  pointer.move(mx + layout["close"][0].get<int>(), my + layout["close"][1].get<int>());
  std::this_thread::sleep_for(100ms);
  pointer.button(true);
  pointer.button(false);
  const fs::path rc = env.root() / "e2e" / "rc.txt";
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(rc) && fs::file_size(rc) > 0; }, 30s)) << shell.stderr_text();
  EXPECT_EQ(testsupport::read_text(rc), "0\n") << shell.stderr_text();
  EXPECT_EQ(e2e::console_faults(shell), std::vector<std::string>{});
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}
