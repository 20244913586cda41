// The loading overlay page: loaded into the program's window as the overlay window loads it
// ("overlay.html?lang=..."), driven by "stage" events sent from a thread of the program, and the
// policy that lets its one inline script run.
#include <iterator>
#include <regex>
#include <sstream>

#include "e2e/page_harness.hpp"
#include "embed_assets/embed.hpp"
#include "pages/assets.hpp"
#include "pages/context.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string prelude = e2e::page_prelude + e2e::stub_prelude + R"JS(
const overlay_ready = async () => {
  await until(() => document.readyState === 'complete' && byId('status') && byId('status').textContent !== '', 10000);
  await document.fonts.ready;
  return true;
};
const overlay_state = () => ({
  status: byId('status').textContent, pct: byId('pct').textContent, indef: byId('bar').classList.contains('indef'),
  fill: byId('fill').style.width,
});
)JS";

using e2e::expect_clean_end;

// Loads an embedded page into the program's window and waits until it is the one shown.
void open_page(e2e::Shell& shell, const std::string& page) {
  shell.navigate("mgx://localhost/" + page);
  ASSERT_EQ(shell.get("/url"), "mgx://localhost/" + page);
}

struct Texts {
  const char* boot;
  const char* connect;
  const char* auth;
  const char* download;
  const char* verify;
  const char* mount;
  const char* world;
  const char* hint;
};

const Texts georgian = {"ᲙᲚᲘᲔᲜᲢᲘ ᲘᲠᲗᲕᲔᲑᲐ…", "ᲡᲔᲠᲕᲔᲠᲗᲐᲜ ᲓᲐᲙᲐᲕᲨᲘᲠᲔᲑᲐ…", "ᲐᲕᲢᲝᲠᲘᲖᲐᲪᲘᲐ…",
                        "ᲠᲔᲡᲣᲠᲡᲔᲑᲘᲡ ᲩᲐᲢᲕᲘᲠᲗᲕᲐ…", "ᲤᲐᲘᲚᲔᲑᲘᲡ ᲨᲔᲛᲝᲬᲛᲔᲑᲐ…", "ᲠᲔᲡᲣᲠᲡᲔᲑᲘᲡ ᲛᲝᲛᲖᲐᲓᲔᲑᲐ…",
                        "ᲥᲐᲚᲐᲥᲘ ᲘᲢᲕᲘᲠᲗᲔᲑᲐ…", "ESC — ᲔᲙᲠᲐᲜᲘᲡ ᲓᲐᲮᲣᲠᲕᲐ"};
const Texts english = {"STARTING CLIENT…", "CONNECTING TO SERVER…", "AUTHORIZING…", "DOWNLOADING RESOURCES…",
                       "VERIFYING FILES…", "PREPARING RESOURCES…", "LOADING THE CITY…", "ESC — HIDE THIS SCREEN"};

}  // namespace

TEST(OverlayPage, TheQueryChoosesTheLanguageAndThePageStartsWaiting) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  struct Case {
    const char* page;
    const Texts* texts;
  } cases[] = {
      {"overlay.html?lang=ka", &georgian}, {"overlay.html", &georgian},          {"overlay.html?lang=", &georgian},
      {"overlay.html?lang=en", &english},  {"overlay.html?lang=KA", &english},   {"overlay.html?lang=de", &english},
      {"overlay.html?x=1&lang=ka", &georgian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    open_page(shell, c.page);
    Json r = shell.run(prelude + R"JS(
      (async () => {
        const out = { ready: await overlay_ready() };
        Object.assign(out, overlay_state());
        out.title = document.title;
        out.lang = document.documentElement.lang;
        out.sub = byId('sub').textContent;
        out.word = document.querySelector('.ov-word').textContent;
        out.hint = byId('hint').textContent;
        const logo = document.querySelector('.ov-logo');
        out.logo = [logo.getAttribute('src'), logo.alt, logo.getAttribute('draggable'), logo.complete && logo.naturalWidth];
        out.cursor = [...document.querySelectorAll('html, body, body *')].every((el) => getComputedStyle(el).cursor === 'none');
        out.scripts = [document.scripts.length, document.querySelectorAll('style').length, document.querySelectorAll('[style]').length];
        out.fonts = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight).sort();
        out.animations = document.getAnimations().filter((a) => a.animationName).map((a) => [a.animationName, a.effect.getTiming().duration]).sort();
        done(out);
      })();)JS");
    EXPECT_EQ(r["ready"], true) << r.dump();
    EXPECT_EQ(r["status"], c.texts->boot);
    EXPECT_EQ(r["hint"], c.texts->hint);
    EXPECT_EQ(r["pct"], "");
    EXPECT_EQ(r["indef"], true);
    EXPECT_EQ(r["title"], "Marrowgate");
    EXPECT_EQ(r["lang"], "ka") << "the document's language stays whatever the query says";
    EXPECT_EQ(r["sub"], "MGX · 2008");
    EXPECT_EQ(r["word"], "MARROWGATE");
    EXPECT_EQ(r["logo"], (Json{"assets/img/mgx_cream_512.png", "Marrowgate", "false", 512}));
    EXPECT_EQ(r["cursor"], true) << "the pointer is hidden over the whole page";
    EXPECT_EQ(r["scripts"], (Json{1, 1, 0})) << "one inline script, one style element, no style attributes";
    if (c.texts == &georgian) {
      EXPECT_EQ(r["fonts"], (Json{"MGXGeo 500", "MGXLabel 500", "MGXLabel 600"}));
    } else {
      EXPECT_EQ(r["fonts"], (Json{"MGXLabel 500", "MGXLabel 600"})) << "no Georgian text, no Georgian font fetched";
    }
    EXPECT_EQ(r["animations"], Json::array({Json::array({"breathe", 4000}), Json::array({"drift", 60000}),
                                            Json::array({"rise", 1000}), Json::array({"slide", 1600})}));
  }
  expect_clean_end(shell);
}

TEST(OverlayPage, StageEventsShowTheStageAndItsShare) {
  for (const char* lang : {"ka", "en"}) {
    SCOPED_TRACE(lang);
    const Texts& x = std::string(lang) == "ka" ? georgian : english;
    testsupport::IsolatedEnv env;
    e2e::Shell shell(env);
    ASSERT_TRUE(shell.ok()) << shell.error();
    open_page(shell, std::string("overlay.html?lang=") + lang);
    struct Case {
      Json payload;
      const char* status;
      bool indef;
      const char* pct;
      const char* fill;  // the fill's own width (under the runner it keeps its last one)
    } cases[] = {
        {{{"key", "connect"}, {"pct", -1}}, x.connect, true, "", ""},
        {{{"key", "auth"}, {"pct", -1}}, x.auth, true, "", ""},
        {{{"key", "download"}, {"pct", 42}}, x.download, false, "42%", "42%"},
        {{{"key", "download"}, {"pct", -1}}, x.download, true, "", "42%"},
        {{{"key", "verify"}, {"pct", 7}}, x.verify, false, "7%", "7%"},
        {{{"key", "mount"}, {"pct", 0}}, x.mount, false, "0%", "0%"},
        {{{"key", "world"}, {"pct", 100}}, x.world, false, "100%", "100%"},
        // What a faulty event leaves: an unknown or empty key keeps the line, an unusable share
        // shows the runner, a share beyond the whole is the whole.
        {{{"key", ""}, {"pct", 50}}, x.world, false, "50%", "50%"},
        {{{"key", "boot"}, {"pct", 150}}, x.world, false, "100%", "100%"},
        {{{"key", "nonsense"}, {"pct", "12"}}, x.world, true, "", "100%"},
        {{{"key", "connect"}, {"pct", 33.6}}, x.connect, false, "34%", "34%"},
        {Json::object(), x.connect, true, "", "34%"},
        {nullptr, x.connect, true, "", "34%"},
        {{{"key", 5}, {"pct", nullptr}}, x.connect, true, "", "34%"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.payload.dump());
      Json r = shell.run(prelude + R"JS(
        (async () => {
          await overlay_ready();
          if (window.__stages === undefined) {
            window.__stages = 0;
            await mgx.listen('stage', () => { window.__stages += 1; });
          }
          const n = window.__stages;
          await emit('stage', arguments[0]);
          const arrived = await until(() => window.__stages > n, 5000);
          done(Object.assign({ arrived }, overlay_state()));
        })();)JS",
                         Json::array({c.payload}));
      EXPECT_EQ(r, (Json{{"arrived", true}, {"status", c.status}, {"indef", c.indef}, {"pct", c.pct}, {"fill", c.fill}}));
    }
    // A download at 42 %, as the player sees it.
    Json shown = shell.run(prelude + R"JS(
      (async () => {
        const n = window.__stages;
        await emit('stage', { key: 'download', pct: 42 });
        await until(() => window.__stages > n, 5000);
        await Promise.all(byId('fill').getAnimations().map((a) => a.finished.catch(() => {})));
        const bar = byId('bar').getBoundingClientRect();
        done({ bar: [bar.width, bar.height], fill: byId('fill').getBoundingClientRect().width, state: overlay_state() });
      })();)JS");
    EXPECT_EQ(shown["bar"], (Json{420, 2})) << shown.dump();
    EXPECT_NEAR(shown["fill"].get<double>(), 420 * 0.42, 1.0);
    EXPECT_GT(shell.save_screenshot(std::string("overlay-") + lang).size(), 8u);
    expect_clean_end(shell);
  }
}

TEST(OverlayPage, EscapeAsksToDismissTheOverlayAndNothingElseDoes) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  open_page(shell, "overlay.html?lang=en");
  ASSERT_EQ(shell.run(prelude + "overlay_ready().then(done);"), true);
  auto dismissals = [&] {
    return shell.run(prelude + "sleep(400).then(() => done(calls('overlay_dismiss').map((c) => c.args)));");
  };
  // Other keys and presses of the mouse do nothing.
  EXPECT_EQ(e2e::type_keys(shell, {"\uE007", "a", " ", "\uE03C"}), nullptr);  // Enter, a, Space, F12
  EXPECT_EQ(e2e::click_at(shell, 590, 350), nullptr);
  EXPECT_EQ(dismissals(), Json::array());
  // Each Escape asks once; the answer (null, or a refusal while the program has no such command)
  // is ignored by the page.
  EXPECT_EQ(e2e::type_keys(shell, {"\uE00C"}), nullptr);
  EXPECT_EQ(dismissals(), Json::array({Json::object()}));
  EXPECT_EQ(e2e::type_keys(shell, {"\uE00C", "\uE00C"}), nullptr);
  EXPECT_EQ(dismissals(), Json::array({Json::object(), Json::object(), Json::object()}));
  EXPECT_EQ(shell.run(prelude + "done(overlay_state().status);"), "STARTING CLIENT…");
  expect_clean_end(shell);
}

namespace {

std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::istringstream part(policy.substr(start, end - start));
    std::vector<std::string> w{std::istream_iterator<std::string>(part), std::istream_iterator<std::string>()};
    if (!w.empty() && w[0] == name) return {w.begin() + 1, w.end()};
    start = end + 1;
  }
  return words;
}

}  // namespace

TEST(OverlayPolicy, TheServedPolicyNamesTheHashOfTheServedScriptAndTheNonceOfItsStyle) {
  auto served = pages::serve_asset(pages::embedded_assets, pages::base_csp(), "/overlay.html?lang=en");
  ASSERT_TRUE(served);
  const std::string& page = served->body;
  const std::size_t open = page.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const std::size_t close = page.find("</script>", open);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(page.find("<script", open + 1), std::string::npos) << "one script element";
  const std::string script = page.substr(open + 8, close - open - 8);
  const std::string app_js = pages::asset_lookup("/app.js").value_or("");
  ASSERT_FALSE(app_js.empty());

  EXPECT_EQ(directive(served->csp, "script-src"),
            (std::vector<std::string>{"'self'", embed::script_file_hash(app_js), embed::csp_hash(script)}));
  // One character more or less, or one changed, and the hash is another.
  for (const std::string& changed : {script + " ", script.substr(1), std::string(" ") + script.substr(1)})
    EXPECT_NE(embed::csp_hash(changed), embed::csp_hash(script));

  // The one style element carries the response's nonce, which style-src names.
  const auto style = directive(served->csp, "style-src");
  ASSERT_EQ(style.size(), 3u) << served->csp;
  EXPECT_EQ(style[0], "'self'");
  EXPECT_EQ(style[1], "'unsafe-inline'");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(style[2], m, std::regex("'nonce-([A-Za-z0-9_-]+)'"))) << style[2];
  std::size_t styles = 0;
  for (std::size_t pos = page.find("<style"); pos != std::string::npos; pos = page.find("<style", pos + 1)) ++styles;
  EXPECT_EQ(styles, 1u);
  EXPECT_NE(page.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos);
}

TEST(OverlayPolicy, AnInlineScriptChangedAfterItsHashWasTakenDoesNotRun) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env, {}, e2e::build_dir() / "tests" / "e2e" / "marrowgate-e2e-tampered");
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The main page of that program is the program's own and runs.
  ASSERT_EQ(shell.run(prelude + "page_ready().then(done);"), true);
  open_page(shell, "overlay.html?lang=en");
  Json r = shell.run(prelude + R"JS(
    (async () => {
      await until(() => document.readyState === 'complete', 10000);
      await emit('stage', { key: 'download', pct: 42 });
      await sleep(500);
      done({ state: overlay_state(), hint: byId('hint').textContent, sub: byId('sub').textContent,
             styled: getComputedStyle(document.body).cursor });
    })();)JS");
  EXPECT_EQ(r["state"], (Json{{"status", ""}, {"pct", ""}, {"indef", true}, {"fill", ""}})) << r.dump();
  EXPECT_EQ(r["hint"], "");
  EXPECT_EQ(r["sub"], "MGX · 2008");
  EXPECT_EQ(r["styled"], "none") << "the style element still applies by its nonce";
  std::size_t refused = 0;
  for (const auto& line : shell.console_lines())
    if (line.find("CONSOLE SECURITY ERROR") != std::string::npos && line.find("script-src") != std::string::npos) ++refused;
  EXPECT_EQ(refused, 1u) << testing::PrintToString(shell.console_lines());
  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}
