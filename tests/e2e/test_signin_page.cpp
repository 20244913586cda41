// ctest-lock: loopback-53682 loopback-28765
// Signing in and out through the main page: the program built with the chat service at
// http://127.0.0.1:28765 (tests/e2e/CMakeLists.txt), the system's URL handler sending the sign-in
// page to a browser stand-in, the real loopback listener, and the chat service of devservices.
#include <asio.hpp>
#include <functional>

#include "e2e/join_harness.hpp"

using devservices::ChatService;
using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string& prelude = e2e::page_prelude;

using e2e::LoopbackServices;

// The chat service's content server of the loopback build: the stand-in's own origin.
const std::string avatar_origin = "http://127.0.0.1:" + std::to_string(e2e::e2e_loopback_port);

// Presses the sign-in button and waits for the sign-in to end either way.
const std::string sign_in = R"JS(
  (async () => {
    await page_ready();
    byId('login-err').textContent = 'an earlier message';
    byId('btn-login').click();
    const out = { disabled_while_running: byId('btn-login').disabled, cleared: byId('login-err').textContent === '' };
    out.ended = await until(() => !byId('btn-login').disabled, 120000);
    if (shown('view-home')) await until(() => byId('dot').className !== 'dot');
    out.views = [shown('view-login'), shown('view-home')];
    out.error = byId('login-err').textContent;
    out.account = shown('account');
    out.name = byId('acc-name').textContent;
    out.avatar = byId('avatar').getAttribute('src');
    // The picture as the player sees it: loaded from there, or the empty circle of a failed load.
    await until(() => byId('avatar').complete);
    out.picture = [byId('avatar').naturalWidth, byId('avatar').classList.contains('broken')];
    out.status = byId('status-text').textContent;
    out.session = (await mgx.invoke('get_session')).user;
    done(out);
  })();)JS";

using e2e::expect_clean_end;

}  // namespace

TEST(SigninPage, SignsInThroughTheBrowserAndOutAgain) {
  testsupport::IsolatedEnv env;
  testsupport::write_text(env.app_dir() / "settings.json", R"({"language": "en"})");
  LoopbackServices services(env);
  e2e::Shell shell(env, {}, e2e::e2e_loopback_program());
  ASSERT_TRUE(shell.ok()) << shell.error();

  Json in = shell.run(prelude + sign_in);
  EXPECT_EQ(in["disabled_while_running"], true) << in.dump();
  EXPECT_EQ(in["cleared"], true);
  EXPECT_EQ(in["ended"], true);
  EXPECT_EQ(in["views"], (Json{false, true}));
  EXPECT_EQ(in["error"], "");
  EXPECT_EQ(in["account"], true);
  EXPECT_EQ(in["name"], "Marrowgate Tester");
  // The avatar comes from the build's content server, the origin the pages' policy admits: it loads.
  EXPECT_EQ(in["avatar"], avatar_origin + "/avatars/80351110224678912/8342729096ea3675442027381ff50dfe.png?size=64");
  EXPECT_EQ(in["picture"], (Json{64, false})) << "the stand-in's 64 x 64 picture";
  EXPECT_GE(services.server.request_count("/avatars/80351110224678912/8342729096ea3675442027381ff50dfe.png"), 1u);
  EXPECT_EQ(in["status"], "ONLINE · 3 / 48 PLAYERS") << "the status is checked right after the sign-in";
  EXPECT_EQ(in["session"]["id"], "80351110224678912");
  EXPECT_TRUE(fs::exists(env.app_dir() / "session.json"));
  EXPECT_EQ(services.chat.issued_codes().size(), 1u);
  EXPECT_EQ(services.chat.refusals(), std::vector<std::string>{});

  // Sign-out: back to the sign-in card, the session gone on both sides.
  Json out = shell.run(prelude + R"JS(
    (async () => {
      byId('btn-logout').click();
      const out = { left: await until(() => shown('view-login')) };
      out.views = [shown('view-login'), shown('view-home')];
      out.button = !byId('btn-login').disabled;
      out.session = await mgx.invoke('get_session');
      byId('btn-settings').click();
      out.signed_out_nav = [...document.querySelectorAll('.nav-btn')].map((b) => [b.dataset.view, shown(b)]);
      out.account = shown('account');
      byId('nav-back').click();
      out.back = shown('view-login');
      done(out);
    })();)JS");
  EXPECT_EQ(out["left"], true) << out.dump();
  EXPECT_EQ(out["views"], (Json{true, false}));
  EXPECT_EQ(out["button"], true);
  EXPECT_EQ(out["session"], (Json{{"access_token", ""}, {"refresh_token", ""}, {"expires_at", 0}, {"user", nullptr}}));
  EXPECT_EQ(out["signed_out_nav"],
            Json::array({Json::array({"home", false}), Json::array({"settings", true}), Json::array({"login", true})}));
  EXPECT_EQ(out["account"], false);
  EXPECT_EQ(out["back"], true);
  EXPECT_FALSE(fs::exists(env.app_dir() / "session.json"));

  // Other users: the name falls back to the account name, the picture to the default one chosen
  // from the id as a whole number (20 digits here, past what a double holds exactly).
  struct Profile {
    std::string body;
    std::string name;
    std::string avatar;
  } profiles[] = {
      {R"({"id":"18446744073709551615","username":"night_owl","global_name":null,"avatar":null})", "night_owl",
       avatar_origin + "/embed/avatars/3.png"},
      {R"({"id":"80351110224678912","username":"second","global_name":"","avatar":null})", "second",
       avatar_origin + "/embed/avatars/5.png"},
      {R"({"id":"12345678901234567891","username":"third","global_name":"Third One","avatar":"a_1f2e"})", "Third One",
       avatar_origin + "/avatars/12345678901234567891/a_1f2e.png?size=64"},
  };
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.body);
    services.chat.set_profile_reply(p.body);
    Json again = shell.run(prelude + sign_in);
    EXPECT_EQ(again["views"], (Json{false, true})) << again.dump();
    EXPECT_EQ(again["name"], p.name);
    EXPECT_EQ(again["avatar"], p.avatar);
    EXPECT_EQ(again["picture"], (Json{64, false}));
    EXPECT_EQ(again["error"], "");
    Json left = shell.run(prelude + "byId('btn-logout').click(); until(() => shown('view-login')).then(done);");
    EXPECT_EQ(left, true);
  }

  Json stored = shell.run(prelude + "stored().then(done);");
  EXPECT_EQ(stored, e2e::nothing_stored);
  expect_clean_end(shell);
}

TEST(SigninPage, AFailedSignInShowsItsTextAndStaysOnTheCard) {
  testsupport::IsolatedEnv env;
  LoopbackServices services(env);
  e2e::Shell shell(env, {}, e2e::e2e_loopback_program());
  ASSERT_TRUE(shell.ok()) << shell.error();

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text;  // the whole line, or its beginning when `prefix`
    bool prefix = false;
  } cases[] = {
      {"the player declines", [&] { services.chat.set_consent(ChatService::Consent::deny); }, "ᲨᲔᲡᲕᲚᲐ ᲒᲐᲣᲥᲛᲓᲐ"},
      {"the callback carries another state", [&] { services.chat.set_consent(ChatService::Consent::wrong_state); },
       "ᲨᲔᲪᲓᲝᲛᲐ: oauth_state_mismatch"},
      {"the token exchange is refused",
       [&] {
         services.chat.set_consent(ChatService::Consent::grant);
         services.chat.set_token_reply(R"({"error":"invalid_grant"})", 400);
       },
       "ᲨᲔᲪᲓᲝᲛᲐ: token_exchange_failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Json r = shell.run(prelude + sign_in);
    EXPECT_EQ(r["ended"], true) << r.dump();
    EXPECT_EQ(r["views"], (Json{true, false}));
    if (c.prefix) {
      EXPECT_EQ(r["error"].get<std::string>().substr(0, c.text.size()), c.text) << r["error"];
    } else {
      EXPECT_EQ(r["error"], c.text);
    }
    EXPECT_EQ(r["session"], nullptr);
    EXPECT_FALSE(fs::exists(env.app_dir() / "session.json"));
  }

  // The listener's port is taken.
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 53682));
    Json r = shell.run(prelude + sign_in);
    EXPECT_EQ(r["views"], (Json{true, false})) << r.dump();
    EXPECT_EQ(r["error"], "ᲞᲝᲠᲢᲘ 53682 ᲓᲐᲙᲐᲕᲔᲑᲣᲚᲘᲐ");
  }

  // No application id in the settings: nothing is opened, the text says where to set it.
  const auto opened = testsupport::read_text_or_empty(env.root() / "browser.log");
  Json saved = shell.run(prelude + R"JS(
    mgx.invoke('get_settings').then((s) => { s.discord_client_id = ''; return settle(mgx.invoke('save_settings', { settings: s })); }).then(done);)JS");
  ASSERT_EQ(saved, (Json{{"ok", nullptr}}));
  Json r = shell.run(prelude + sign_in);
  EXPECT_EQ(r["views"], (Json{true, false})) << r.dump();
  EXPECT_EQ(r["error"], "DISCORD CLIENT ID ᲐᲠ ᲐᲠᲘᲡ ᲛᲘᲗᲘᲗᲔᲑᲣᲚᲘ (ᲞᲐᲠᲐᲛᲔᲢᲠᲔᲑᲘ → ᲓᲐᲛᲐᲢᲔᲑᲘᲗᲘ)");
  EXPECT_EQ(testsupport::read_text_or_empty(env.root() / "browser.log"), opened);

  Json misfits = shell.run(prelude + "done(misfits());");
  EXPECT_EQ(misfits, Json::array());
  expect_clean_end(shell);
}
