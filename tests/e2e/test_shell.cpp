// The real program under Xvfb, driven through WebKitWebDriver.
#include <algorithm>
#include <set>

#include "build_config.hpp"
#include "core/clock.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "e2e/shell_harness.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Settles a promise into {ok: value} or {err: text}.
const std::string prelude = R"JS(
const mgx = window.__MGX__;
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)JS";

// Builds the same shape that the page-side settle() produces for a fulfilled promise, so a whole
// reply can be compared with one EXPECT_EQ; a JS undefined becomes null, so commands with no value
// compare equal to ok(nullptr).
Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
// The rejected counterpart of ok(): settle() turns a rejection into its String() text, so the
// expected error message must match that text exactly.
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// Ends the session and checks that the program ended cleanly (no sanitizer report).
void expect_clean_end(e2e::Shell& shell) {
  // end() returns an empty optional when the program did not finish, so the value is checked
  // before it is dereferenced.
  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value()) << "the program did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  // A zero exit code alone is not enough, because a sanitizer report can appear on stderr; any
  // occurrence of "Sanitizer" fails the test and prints the captured stderr.
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

// Runs xprop against the test's own X display with stderr folded into the output, so a missing
// property or window shows up in the failure message instead of being lost.
std::string xprop(const e2e::Shell& shell, const std::string& id, const std::string& prop) {
  return e2e::command_output("DISPLAY=" + shell.display() + " xprop -id " + id + " " + prop + " 2>&1");
}

// The main window's X id: the toplevel named "Marrowgate" with the configured size.
std::string main_window_id(e2e::Shell& shell) {
  // Only a listed toplevel whose line contains the configured 1180x700 size is accepted, which
  // skips other windows with the same name.
  for (const auto& line : shell.x_windows("Marrowgate"))
    if (line.find("1180x700") != std::string::npos) return line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
  // An empty id means no matching window; callers assert on emptiness before they use it.
  return {};
}

}  // namespace

TEST(ShellWindow, MainWindowOpensCentredAt1180x700WithoutDecorations) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  // For a centred window the margins are equal on both sides: a 1920 by 1080 screen gives (1920 −
  // 1180) / 2 = 370 and (1080 − 700) / 2 = 190.
  EXPECT_EQ(shell.get("/window/rect"), (Json{{"x", 370}, {"y", 190}, {"width", 1180}, {"height", 700}}));
  EXPECT_EQ(shell.get("/url"), "mgx://localhost/index.html");
  const std::string id = main_window_id(shell);
  // On failure, the root's children are listed so the window names and sizes that were found
  // appear in the log.
  ASSERT_FALSE(id.empty()) << e2e::command_output("DISPLAY=" + shell.display() + " xwininfo -root -children");
  // Motif hints: flags 0x2 (decorations given), decorations 0.
  EXPECT_NE(xprop(shell, id, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos) << xprop(shell, id, "_MOTIF_WM_HINTS");
  EXPECT_NE(xprop(shell, id, "_NET_WM_NAME").find("\"Marrowgate\""), std::string::npos);
  // The minimum size declared to the window manager is 980 by 600; the resize checks below rely on
  // it.
  EXPECT_NE(xprop(shell, id, "WM_NORMAL_HINTS").find("minimum size: 980 by 600"), std::string::npos)
      << xprop(shell, id, "WM_NORMAL_HINTS");
  // The window's icon: the largest image of the application icon.
  EXPECT_NE(xprop(shell, id, "-len 8 _NET_WM_ICON").find("Icon (256 x 256)"), std::string::npos)
      << xprop(shell, id, "-len 8 _NET_WM_ICON");

  // The page's script ran and reached the native side: no stored session, so the sign-in card.
  Json line = shell.run(prelude + R"JS(
    (async () => {
      const login = document.getElementById('view-login');
      for (let i = 0; i < 100 && login.classList.contains('hidden'); ++i) await sleep(50);
      done([login.classList.contains('hidden'), document.getElementById('btn-login').textContent.trim()]);
    })();)JS");
  // false means the sign-in view is no longer hidden. The loop above polls for up to 100 × 50 ms =
  // 5 s, and the button text shows that the page's text was filled in.
  EXPECT_EQ(line, (Json{false, "ᲨᲔᲡᲕᲚᲐ DISCORD-ᲘᲗ"}));

  // Asking for a size below the minimum gives the minimum; larger sizes are taken.
  Json small = shell.command("/window/rect", {{"width", 800}, {"height", 500}});
  // 800 by 500 is below the 980 by 600 minimum, so each dimension is raised to the minimum rather
  // than being refused.
  EXPECT_EQ(small["width"], 980) << small.dump();
  EXPECT_EQ(small["height"], 600) << small.dump();
  Json large = shell.command("/window/rect", {{"width", 1300}, {"height", 800}});
  EXPECT_EQ(large["width"], 1300) << large.dump();
  // The size is restored so the screenshot below is taken at the configured 1180 by 700.
  Json back = shell.command("/window/rect", {{"width", 1180}, {"height", 700}});
  EXPECT_EQ(back["width"], 1180) << back.dump();

  const std::string png = shell.screenshot_png();
  ASSERT_GT(png.size(), 8u);
  // A PNG file begins with one non-ASCII byte followed by the letters "PNG", so characters 1 to 3
  // identify the format without decoding the image.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  fs::create_directories(e2e::build_dir() / "e2e-screens");
  // The screenshot is kept under the build directory so a run leaves a picture of the main window
  // to look at.
  testsupport::write_text(e2e::build_dir() / "e2e-screens" / "main.png", png);

  // The set-up hook started the endpoints refresh: its request went to the (loopback) proxy.
  std::string host = build_config::storage_base;
  host = host.substr(host.find("://") + 3);
  if (host.ends_with('/')) host.pop_back();
  // Proxy request lines name the host with its port, so an https base without an explicit port is
  // given :443, for example "store.example:443"; a base that already has a port is left as it is.
  if (std::string(build_config::storage_base).starts_with("https://") && host.find(':') == std::string::npos) host += ":443";
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        // The proxy log is read afresh on each poll, because the refresh runs on its own and may
        // not have been sent yet when the page is ready.
        for (const auto& l : shell.proxy_requests())
          if (l.find(host) != std::string::npos) return true;
        return false;
      },
      10s))
      << "no request for " << host;

  expect_clean_end(shell);
}


TEST(ShellCommands, ThePageCallsTheCommandsAndSeesRepliesAndRejections) {
  testsupport::IsolatedEnv env;
  // A signed-in session on disk and a game server address whose port nothing listens on.
  const std::uint64_t expires = core::now_secs() + 3600;
  // The stored session expires an hour from now, so it is still current when get_session reads it
  // back.
  ASSERT_TRUE(core::write_stored_session(
      core::Session{"tok", "ref", expires, core::DiscordUser{"42", "sam", std::nullopt, std::nullopt}}));
  // free_port() gives a port with no listener, so server_status can only report the server as
  // offline.
  testsupport::write_text(env.app_dir() / "server-test.txt", "127.0.0.1:" + std::to_string(e2e::free_port()) + "\n");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  Json registered = shell.run(prelude + "settle(mgx.invoke('e2e_registered')).then(done);");
  // e2e_registered replies with the list of command names, so an array is required before it is
  // walked.
  ASSERT_TRUE(registered["ok"].is_array()) << registered.dump();
  std::set<std::string> names;
  // Names go into a set so that each expected command is looked up directly, whatever the order of
  // the reply.
  for (const auto& n : registered["ok"]) names.insert(n.get<std::string>());
  for (const char* n : {"get_settings", "save_settings", "detect_paths", "logout", "set_client_dir", "client_info",
                        "game_running", "get_session", "server_status"})
    EXPECT_TRUE(names.contains(n)) << n;

  // The calls run one after another in a single script, so later entries see the effects of
  // earlier ones: saved follows save_settings, and session_after follows logout.
  Json r = shell.run(prelude + R"JS(
    (async () => {
      const out = {};
      out.get_settings = await settle(mgx.invoke('get_settings'));
      out.save_settings = await settle(mgx.invoke('save_settings', { settings: { language: 'en' } }));
      out.saved = await settle(mgx.invoke('get_settings'));
      out.save_bad = await settle(mgx.invoke('save_settings', { settings: { width: 'wide' } }));
      out.save_missing = await settle(mgx.invoke('save_settings'));
      out.detect_paths = await settle(mgx.invoke('detect_paths'));
      out.set_client_dir_relative = await settle(mgx.invoke('set_client_dir', { dir: 'games' }));
      out.set_client_dir_number = await settle(mgx.invoke('set_client_dir', { dir: 7 }));
      out.client_info = await settle(mgx.invoke('client_info'));
      out.game_running = await settle(mgx.invoke('game_running'));
      out.server_status = await settle(mgx.invoke('server_status'));
      out.session = await settle(mgx.invoke('get_session'));
      out.logout = await settle(mgx.invoke('logout'));
      out.session_after = await settle(mgx.invoke('get_session'));
      out.unknown = await settle(mgx.invoke('nope'));
      out.other_case = await settle(mgx.invoke('Get_settings'));
      // Messages that are not well-formed calls, posted past the page-side object.
      const raw = (m) => window.webkit.messageHandlers.mgx_invoke.postMessage(m).then((t) => JSON.parse(t), (e) => ({ rejected: String(e) }));
      out.raw_number = await raw(42);
      out.raw_text = await raw('not json');
      out.raw_array = await raw('[]');
      out.raw_no_name = await raw('{"args":{}}');
      out.raw_name_type = await raw('{"cmd":5}');
      out.raw_deep = await raw('['.repeat(200000));
      out.still_alive = await settle(mgx.invoke('game_running'));
      done(out);
    })();)JS");

  // With no stored settings the language starts as "ka"; the reply carries exactly 12 keys.
  EXPECT_EQ(r["get_settings"]["ok"]["language"], "ka") << r.dump();
  EXPECT_EQ(r["get_settings"]["ok"].size(), 12u);
  EXPECT_EQ(r["save_settings"], ok(nullptr));
  EXPECT_EQ(r["saved"]["ok"]["language"], "en");
  // width 'wide' fails the type check for an unsigned 32-bit field. The whole save is refused, so
  // the language saved just before it stays "en" (checked against disk at the end).
  EXPECT_EQ(r["save_bad"],
            err("invalid args `settings` for command `save_settings`: invalid type: string \"wide\", expected u32"));
  // Calling save_settings with no arguments object gives the same prefix as a bad type, naming the
  // missing key instead.
  EXPECT_EQ(r["save_missing"], err("invalid args `settings` for command `save_settings`: missing required key settings"));
  EXPECT_EQ(r["detect_paths"], ok(Json{{"client_path", nullptr}, {"gta_path", nullptr}}));
  // A relative folder name passes the type check but is refused as a value, which is why this
  // error has a different prefix from the number case below.
  EXPECT_EQ(r["set_client_dir_relative"], err("folder_error: not an absolute path"));
  EXPECT_EQ(r["set_client_dir_number"],
            err("invalid args `dir` for command `set_client_dir`: invalid type: integer `7`, expected a string"));
  EXPECT_EQ(r["client_info"]["ok"]["installed"], false) << r.dump();
  EXPECT_TRUE(r["game_running"]["ok"].is_boolean());
  EXPECT_EQ(r["server_status"],
            ok(Json{{"online", false}, {"players", 0}, {"max_players", 0}, {"hostname", ""}, {"latency_ms", 0}}));
  EXPECT_EQ(r["session"], ok(Json{{"access_token", "tok"},
                                  {"refresh_token", "ref"},
                                  {"expires_at", expires},
                                  {"user", {{"id", "42"}, {"username", "sam"}, {"global_name", nullptr}, {"avatar", nullptr}}}}));
  EXPECT_EQ(r["logout"], ok(nullptr));
  EXPECT_EQ(r["session_after"],
            ok(Json{{"access_token", ""}, {"refresh_token", ""}, {"expires_at", 0}, {"user", nullptr}}));
  EXPECT_EQ(r["unknown"], err("Command nope not found"));
  // Command names are matched case-sensitively: Get_settings differs from get_settings by one
  // letter and is not found.
  EXPECT_EQ(r["other_case"], err("Command Get_settings not found"));
  // The raw helper skips the page-side object and posts straight to the message handler, so the
  // call is refused by the native side itself. A number is not a string, so it is not taken as
  // JSON text at all.
  EXPECT_EQ(r["raw_number"], (Json{{"err", "invalid call: the message is not a JSON text"}}));
  EXPECT_TRUE(r["raw_text"]["err"].get<std::string>().starts_with("invalid call: ")) << r["raw_text"];
  EXPECT_EQ(r["raw_array"], (Json{{"err", "invalid call: the message is not an object"}}));
  EXPECT_EQ(r["raw_no_name"], (Json{{"err", "invalid call: the command name is missing"}}));
  // A cmd that is not a string is reported in the same way as a missing cmd.
  EXPECT_EQ(r["raw_name_type"], (Json{{"err", "invalid call: the command name is missing"}}));
  // 200000 unclosed brackets nest the parse that deep. It must end in an "invalid call" error, and
  // still_alive shows the program keeps answering afterwards.
  EXPECT_TRUE(r["raw_deep"]["err"].get<std::string>().starts_with("invalid call: ")) << r["raw_deep"];
  EXPECT_TRUE(r["still_alive"]["ok"].is_boolean());

  // Reads the settings file directly from the test process, which shows the save reached disk and
  // was not only held in memory.
  EXPECT_EQ(core::load_settings().language, "en");
  // logout removes the stored session file, not just the copy in memory.
  EXPECT_FALSE(fs::exists(env.app_dir() / "session.json"));
  expect_clean_end(shell);
}

TEST(ShellEvents, AnEventEmittedFromAnotherThreadReachesThePage) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The event is emitted from a worker thread, not from the thread that handles the call. The
  // script polls up to 5 s for the first delivery, then waits another 200 ms so that a late
  // delivery of the second test-event would be caught.
  Json r = shell.run(prelude + R"JS(
    (async () => {
      const got = [];
      const unlisten = await mgx.listen('test-event', (e) => got.push(e));
      const other = [];
      await mgx.listen('other-event', (e) => other.push(e.payload));
      await mgx.invoke('e2e_emit_from_worker', { event: 'test-event', payload: { phase: 'download', done: 5, text: 'ქ\u2028"', none: null } });
      for (let i = 0; i < 100 && got.length === 0; ++i) await sleep(50);
      unlisten();
      await mgx.invoke('e2e_emit_from_worker', { event: 'test-event', payload: 2 });
      await mgx.invoke('e2e_emit_from_worker', { event: 'other-event', payload: [true] });
      for (let i = 0; i < 100 && other.length === 0; ++i) await sleep(50);
      await sleep(200);
      done({ got, other });
    })();)JS");
  ASSERT_EQ(r["got"].size(), 1u) << r.dump();
  // The text mixes a non-ASCII letter, U+2028 and a double quote, and the payload holds a null, so
  // any change made by the encoding that carries the event into the page would show here.
  EXPECT_EQ(r["got"][0]["payload"], (Json{{"phase", "download"}, {"done", 5}, {"text", "ქ\u2028\""}, {"none", nullptr}}));
  EXPECT_EQ(r["got"][0]["event"], "test-event");
  // payload 2 was emitted after unlisten(), so got keeps one entry, while the other listener still
  // receives its array payload.
  EXPECT_EQ(r["other"], Json::array({Json::array({true})})) << "after unlisten only the other listener hears";
  expect_clean_end(shell);
}

TEST(ShellPolicy, InlineScriptsRunOnlyWithTheirHashAndStylesOnlyWithTheNonce) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The query asks for lang=en; the check on the document language below shows that it is not
  // applied.
  shell.navigate("mgx://localhost/overlay.html?lang=en");
  ASSERT_EQ(shell.get("/url"), "mgx://localhost/overlay.html?lang=en");
  // Each probe sets the status text to 'x' first, so its result shows whether the injected script
  // ran and put the text back.
  Json r = shell.run(prelude + R"JS(
    (async () => {
      const out = {};
      const status = document.getElementById('status');
      out.inline_ran = status.textContent === 'STARTING CLIENT…';
      out.lang = document.documentElement.lang;
      out.nonce_style = getComputedStyle(document.body).backgroundColor;
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const inject = (text) => { const s = document.createElement('script'); s.textContent = text; document.body.appendChild(s); };
      // The page's own inline script, once as written (its hash is in the policy) and once changed by one character.
      const own = document.scripts[0].textContent;
      status.textContent = 'x';
      inject(own);
      out.same_text_ran = status.textContent === 'STARTING CLIENT…';
      status.textContent = 'x';
      inject(own + ' ');
      out.changed_text_ran = status.textContent !== 'x';
      inject('window.__probe = 1;');
      out.unhashed_ran = window.__probe === 1;
      const st = document.createElement('style');
      st.textContent = 'body { background-color: rgb(1, 2, 3) !important; }';
      document.head.appendChild(st);
      out.style_without_nonce = getComputedStyle(document.body).backgroundColor;
      await sleep(100);
      out.violations = violations;
      done(out);
    })();)JS");
  // The page's own inline script has set the status text, so a script whose hash is allowed by the
  // policy runs.
  EXPECT_EQ(r["inline_ran"], true) << r.dump();
  EXPECT_EQ(r["lang"], "ka") << "the overlay's document language does not follow the query";
  EXPECT_EQ(r["nonce_style"], "rgb(6, 5, 4)") << "the page's style element applies";
  EXPECT_EQ(r["same_text_ran"], true);
  // Adding one space changes the hash, so the same script is refused.
  EXPECT_EQ(r["changed_text_ran"], false);
  EXPECT_EQ(r["unhashed_ran"], false);
  // The injected style has no nonce and is refused, so the background stays the colour from the
  // page's own style element despite !important.
  EXPECT_EQ(r["style_without_nonce"], "rgb(6, 5, 4)");
  // At least three refusals: the changed script, the unhashed script and the style without a
  // nonce.
  EXPECT_GE(r["violations"].size(), 3u) << r.dump();

  // The main page: its script file runs, no inline script does, and inline styles are allowed.
  shell.navigate("mgx://localhost/index.html");
  Json m = shell.run(prelude + R"JS(
    (async () => {
      const login = document.getElementById('view-login');
      for (let i = 0; i < 100 && login.classList.contains('hidden'); ++i) await sleep(50);
      const s = document.createElement('script'); s.textContent = 'window.__probe = 2;'; document.body.appendChild(s);
      const st = document.createElement('style'); st.textContent = '#view-login { color: rgb(1, 2, 3); }'; document.head.appendChild(st);
      done({ app_js_ran: !login.classList.contains('hidden'), inline_ran: window.__probe === 2,
             inline_style: getComputedStyle(login).color });
    })();)JS");
  // On the main page inline scripts are refused while inline styles apply, the reverse of the
  // overlay's style rule.
  EXPECT_EQ(m, (Json{{"app_js_ran", true}, {"inline_ran", false}, {"inline_style", "rgb(1, 2, 3)"}}));

  // A driven program reports every refusal on its console, where the page tests look for faults.
  std::size_t refused_scripts = 0;
  // The console is collected across both pages, so refusals from the overlay and from the main
  // page are counted together.
  for (const auto& line : shell.console_lines())
    if (line.find("CONSOLE SECURITY ERROR") != std::string::npos && line.find("script-src") != std::string::npos) ++refused_scripts;
  // Three script-src refusals are expected: two on the overlay (the changed and the unhashed
  // script) and one on the main page.
  EXPECT_GE(refused_scripts, 3u) << testing::PrintToString(shell.console_lines());
  expect_clean_end(shell);
}

TEST(ShellPolicy, OutsideImagesDoNotLoadAndDataImagesDo) {
  testsupport::IsolatedEnv env;
  // Listens on a loopback port; any request it records means the page reached outside.
  e2e::LoopbackSink outside;  // would see any request that got through
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // An image given inline as a data: URL, so loading it needs no request.
  const std::string pixel =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  Json r = shell.run(prelude + R"JS(
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('blocked');
      img.src = src;
      document.body.appendChild(img);
    });
    (async () => done({ outside: await load(arguments[0]), data: await load(arguments[1]) }))();)JS",
                     Json::array({"http://127.0.0.1:" + std::to_string(outside.port()) + "/avatar.png", pixel}));
  // Each load resolves through onload or onerror, so a refused image gives 'blocked' instead of
  // hanging the script.
  EXPECT_EQ(r, (Json{{"outside", "blocked"}, {"data", "loaded"}}));
  // Checks the request never reached the listener, not just that the image failed, so a reply that
  // is not an image cannot pass for a refusal.
  EXPECT_TRUE(outside.first_lines().empty()) << "the request never left the page";
  expect_clean_end(shell);
}

TEST(ShellGrant, OperationsOutsideTheGrantAreRejectedAndLinksGoToTheSystem) {
  testsupport::IsolatedEnv env;
  // The system's handler for URLs: xdg-open hands them to the browser, here a script that notes them.
  const fs::path opened = env.root() / "opened.txt";
  const fs::path browser = env.root() / "browser.sh";
  testsupport::write_text(browser, "#!/bin/sh\necho \"$1\" >>\"" + opened.string() + "\"\n");
  // The script must be executable to be run as the browser.
  fs::permissions(browser, fs::perms::owner_all);
  env.use_browser(browser);
  e2e::Shell shell(env);
  ::unsetenv("BROWSER");
  ASSERT_TRUE(shell.ok()) << shell.error();
  // All of these operations are called with the same arguments, so a refusal cannot come from a
  // bad argument; it has to come from the grant of the main window.
  Json r = shell.run(prelude + R"JS(
    (async () => {
      const out = {};
      for (const op of ['window.set_size', 'window.set_position', 'window.hide', 'window.show', 'window.set_title',
                        'dialog.message', 'dialog.ask', 'dialog.open', 'made.up'])
        out[op] = await settle(mgx.shell(op, { width: 10, height: 10, title: 'x' }));
      out.open_file = await settle(mgx.shell('opener.open_url', { url: 'file:///etc/passwd' }));
      out.open_js = await settle(mgx.shell('opener.open_url', { url: 'javascript:alert(1)' }));
      out.open_https = await settle(mgx.opener.openUrl('https://example.org/direct'));
      out.toggle = await settle(mgx.window.toggleMaximize());
      out.toggle_back = await settle(mgx.window.toggleMaximize());
      // Links: a new-window link and a Ctrl-click go to the system; a plain link may not navigate away.
      const link = (href, target) => { const a = document.createElement('a'); a.href = href; if (target) a.target = target; a.textContent = 'x'; document.body.appendChild(a); return a; };
      link('https://example.org/blank', '_blank').click();
      link('mailto:someone@example.org', '_blank').click();
      link('file:///etc/hosts', '_blank').click();
      link('https://example.org/ctrl').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true, button: 0 }));
      await sleep(300);
      link('https://example.org/plain').click();
      await sleep(500);
      out.url = location.href;
      done(out);
    })();)JS");
  for (const char* op : {"window.set_size", "window.set_position", "window.hide", "window.show", "window.set_title",
                         "dialog.message", "dialog.ask", "dialog.open", "made.up"})
    EXPECT_EQ(r[op], err("shell operation `" + std::string(op) + "` is not allowed in window `main`")) << op;
  EXPECT_EQ(r["open_file"], err("opener.open_url: `file:///etc/passwd` is not allowed"));
  // Only some URL schemes are opened: file: and javascript: are refused, while https and mailto
  // links reach the handler.
  EXPECT_EQ(r["open_js"], err("opener.open_url: `javascript:alert(1)` is not allowed"));
  EXPECT_EQ(r["open_https"], ok(nullptr));
  EXPECT_EQ(r["toggle"], ok(nullptr));
  EXPECT_EQ(r["toggle_back"], ok(nullptr));
  // The plain link was clicked last and its 500 ms wait has passed, so a navigation would have
  // changed the address by now.
  EXPECT_EQ(r["url"], "mgx://localhost/index.html");
  EXPECT_EQ(shell.get("/url"), "mgx://localhost/index.html");
  // The file: link with target _blank and the plain link are absent, so the set must match
  // exactly, not just contain these four.
  std::set<std::string> expected = {"https://example.org/direct", "https://example.org/blank", "mailto:someone@example.org",
                                    "https://example.org/ctrl"};
  std::set<std::string> seen;
  // The handler runs apart from the program, so the file is re-read until it matches or 10 s pass;
  // the result is checked below rather than through the return value.
  e2e::wait_until(
      [&] {
        // seen is rebuilt from the file on every poll so that lines counted in an earlier pass are
        // not kept.
        seen.clear();
        std::error_code ec;
        if (!fs::exists(opened, ec)) return false;
        std::string text = testsupport::read_text(opened);
        // Only lines ended by a newline are taken; each line the script writes ends with one, so a
        // half-written last line is skipped until the next poll.
        for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
          seen.insert(text.substr(pos, nl - pos));
        return seen == expected;
      },
      10s);
  EXPECT_EQ(seen, expected);
  expect_clean_end(shell);
}

TEST(ShellWindows, OperationsByLabelFromOtherThreads) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const std::string id = main_window_id(shell);
  ASSERT_FALSE(id.empty());
  // Each window operation goes through the e2e_window command, which carries out the operation on
  // the named window by label; the reply is the settled {ok}/{err} shape.
  auto win = [&](const std::string& op, const std::string& label, const std::string& arg = "") {
    return shell.run(prelude + "settle(mgx.invoke('e2e_window', arguments[0])).then(done);",
                     Json::array({Json{{"op", op}, {"label", label}, {"arg", arg}}}));
  };
  auto has = [&](const std::string& label) {
    return shell.run(prelude + "settle(mgx.invoke('e2e_has_window', { label: arguments[0] })).then(done);", Json::array({label}));
  };
  auto map_state = [&] {
    std::string info = e2e::command_output("DISPLAY=" + shell.display() + " xwininfo -id " + id);
    auto pos = info.find("Map State: ");
    // "Map State: " is 11 characters long, so the value runs from pos + 11 to the end of that
    // line, for example "IsViewable".
    return pos == std::string::npos ? std::string() : info.substr(pos + 11, info.find('\n', pos) - pos - 11);
  };

  EXPECT_EQ(has("main"), ok(true));
  EXPECT_EQ(has("overlay"), ok(false));
  EXPECT_EQ(win("create", "overlay", "overlay.html?lang=en"), ok(nullptr));
  EXPECT_EQ(has("overlay"), ok(true));
  // Labels are unique: creating a second overlay fails while the first one exists.
  EXPECT_EQ(win("create", "overlay", "overlay.html"), err("a window labelled `overlay` already exists"));
  EXPECT_EQ(win("close", "overlay"), ok(nullptr));
  // Closing does not take effect at once, so the label is polled until it is gone.
  EXPECT_TRUE(e2e::wait_until([&] { return has("overlay") == ok(false); }, 5s));

  EXPECT_EQ(win("title", "main", "Marrowgate test"), ok(nullptr));
  EXPECT_TRUE(e2e::wait_until([&] { return xprop(shell, id, "_NET_WM_NAME").find("\"Marrowgate test\"") != std::string::npos; }, 5s));
  EXPECT_EQ(win("hide", "main"), ok(nullptr));
  // Hiding unmaps the X window, which xwininfo reports as IsUnMapped; showing it again gives
  // IsViewable.
  EXPECT_TRUE(e2e::wait_until([&] { return map_state() == "IsUnMapped"; }, 5s)) << map_state();
  EXPECT_EQ(win("show", "main"), ok(nullptr));
  EXPECT_TRUE(e2e::wait_until([&] { return map_state() == "IsViewable"; }, 5s)) << map_state();
  EXPECT_EQ(win("always_on_top", "main", "true"), ok(nullptr));
  EXPECT_EQ(win("focus", "main"), ok(nullptr));
  // An unknown label is not an error: the operation does nothing and still returns ok.
  EXPECT_EQ(win("minimize", "nowhere"), ok(nullptr)) << "no window with that label: nothing happens";

  EXPECT_EQ(win("navigate", "main", "overlay.html?lang=ka"), ok(nullptr));
  EXPECT_TRUE(e2e::wait_until([&] { return shell.get("/url") == "mgx://localhost/overlay.html?lang=ka"; }, 5s)) << shell.get("/url");
  // Lets the newly loaded page settle for 100 ms before the next script is run in it.
  shell.run("setTimeout(() => done(true), 100);");
  // Leaving the embedded pages is refused; about:blank is allowed.
  shell.run(prelude + "settle(mgx.invoke('e2e_window', { op: 'navigate', label: 'main', arg: 'https://example.org/' })).then(done);");
  // Gives a refused navigation 300 ms to have happened if it were allowed; the address is then
  // still the overlay.
  shell.run("setTimeout(() => done(true), 300);");
  EXPECT_EQ(shell.get("/url"), "mgx://localhost/overlay.html?lang=ka");
  shell.run(prelude + "settle(mgx.invoke('e2e_window', { op: 'navigate', label: 'main', arg: 'about:blank' })).then(done);");
  EXPECT_TRUE(e2e::wait_until([&] { return shell.get("/url") == "about:blank"; }, 5s)) << shell.get("/url");
  expect_clean_end(shell);
}

TEST(ShellLifecycle, ThePageClosingTheLastWindowEndsTheProgram) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The program ends by itself here, so its exit code is read from the file rather than through
  // shell.end().
  shell.run(prelude + "mgx.window.close(); done(true);");
  const fs::path rc = env.root() / "e2e" / "rc.txt";
  // Waits until rc.txt is present and non-empty, since it can exist before the code has been
  // written into it.
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(rc) && fs::file_size(rc) > 0; }, 30s));
  EXPECT_EQ(testsupport::read_text(rc), "0\n") << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

TEST(ShellLifecycle, AskingTheApplicationToExitEndsItWithThatCode) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The exit code is passed as the text '7'; the command is not awaited because the page goes away
  // with the program.
  shell.run(prelude + "mgx.invoke('e2e_window', { op: 'exit', label: 'main', arg: '7' }); done(true);");
  const fs::path rc = env.root() / "e2e" / "rc.txt";
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(rc) && fs::file_size(rc) > 0; }, 30s));
  EXPECT_EQ(testsupport::read_text(rc), "7\n") << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

TEST(ShellLifecycle, WithoutADisplayTheProgramEndsWithCode101) {
  testsupport::IsolatedEnv env;
  const fs::path program = e2e::build_dir() / "src" / "marrowgate";
  // With both display variables unset the program cannot open a window. $? is printed after its
  // output, so one string holds both the message and the exit code.
  std::string out = e2e::command_output("env -u DISPLAY -u WAYLAND_DISPLAY '" + program.string() + "' 2>&1; echo \"rc=$?\"");
  EXPECT_NE(out.find("error while running Marrowgate launcher: "), std::string::npos) << out;
  EXPECT_NE(out.find("rc=101"), std::string::npos) << out;
  // Start-up must fail before anything is written to the settings directory.
  EXPECT_FALSE(fs::exists(env.app_dir() / "settings.json")) << "start-up wrote nothing";
}

// The port the driver gives the program for its inspector is taken by someone else before the
// program binds it: the start is abandoned and made again, and nothing of it is left behind.
TEST(ShellStart, AStartWhoseInspectorPortIsTakenIsMadeAgain) {
  testsupport::IsolatedEnv env;
  const fs::path dir = env.root() / "taker";
  fs::create_directories(dir);
  // The first start takes the inspector's port itself just before the program runs.
  const fs::path program = dir / "program.sh";
  testsupport::write_text(program, "#!/bin/sh\n"
                                   "echo $$ >>'" + (dir / "starts.txt").string() + "'\n"
                                   "if [ ! -e '" + (dir / "taken").string() + "' ]; then\n"
                                   "  : >'" + (dir / "taken").string() + "'\n"
                                   "  python3 -c 'import os, socket, sys, time\n"
                                   "s = socket.socket()\n"
                                   "s.bind((\"127.0.0.1\", int(sys.argv[1])))\n"
                                   "s.listen()\n"
                                   "open(sys.argv[2], \"w\").write(str(os.getpid()))\n"
                                   "time.sleep(300)' \"${WEBKIT_INSPECTOR_SERVER##*:}\" '" + (dir / "taker.pid").string() + "' &\n"
                                   "  while [ ! -s '" + (dir / "taker.pid").string() + "' ]; do sleep 0.05; done\n"
                                   "fi\n"
                                   "exec '" + e2e::e2e_program().string() + "' \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  // The destructor kills the python listener even when an ASSERT returns from the test early, so
  // the 300 s sleeper does not outlive the test.
  struct EndTaker {
    fs::path pid;
    ~EndTaker() {
      // An absent or empty pid file gives atoi 0, and no signal is sent.
      if (int p = std::atoi(testsupport::read_text_or_empty(pid).c_str()); p > 0) ::kill(p, SIGKILL);
    }
  } end_taker{dir / "taker.pid"};

  e2e::Shell shell(env, {}, program);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // Exactly one start was given up: the first, whose inspector port was taken.
  EXPECT_EQ(shell.abandoned_starts(), 1);
  EXPECT_EQ(shell.run("done(typeof window.__MGX__);"), "object") << "the second start's program answers";

  const std::string starts = testsupport::read_text(dir / "starts.txt");
  // Two lines mean two starts, the abandoned one and the one that answered.
  ASSERT_EQ(std::count(starts.begin(), starts.end(), '\n'), 2) << starts;
  // atoi stops at the first newline, so this is the pid of the first start's program.
  const int first = std::atoi(starts.c_str());
  // An empty result from process_image_name is taken to mean that no process with that pid is
  // still running.
  EXPECT_TRUE(e2e::wait_until([&] { return !platform::process_image_name(first); }, 10s))
      << "the first program still runs";
  EXPECT_FALSE(fs::exists(env.root() / "e2e" / "rc.txt")) << "the abandoned start left an exit code";
  // The abandoned start's stderr is kept apart from the live one, so the inspector complaint is
  // found there and not in the current stderr.
  EXPECT_NE(testsupport::read_text_or_empty(env.root() / "e2e" / "stderr-abandoned-1.txt").find("remote inspector"),
            std::string::npos);
  EXPECT_EQ(shell.stderr_text().find("remote inspector"), std::string::npos) << shell.stderr_text();
  expect_clean_end(shell);
}

namespace {

// Gives `window` the keyboard focus (what a click would do under a window manager) and types one
// key on the X server as a keyboard would (XTest).
void press_key(const std::string& display, const std::string& window, const char* keysym_name) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  // std::stoul with base 16 accepts the "0x" prefix that the window ids carry.
  XSetInputFocus(dpy, static_cast<Window>(std::stoul(window, nullptr, 16)), RevertToParent, CurrentTime);
  // The focus change is flushed to the server before the key is faked, so the key goes to the
  // dialog.
  XSync(dpy, False);
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym_name));
  // One press (True) and one release (False) make a single keystroke.
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace

TEST(ShellDialogs, TheFolderDialogAnswersTheChosenFolderOrNone) {
  testsupport::IsolatedEnv env;
  const fs::path start = env.root() / "games";
  fs::create_directories(start / "inside");
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The page's own dialog operations stay refused; the native side shows the dialog.
  for (const char* key : {"Escape", "Return"}) {
    // The call is not awaited: the script stores the settled reply in window.__picked and returns
    // at once, so the test can press keys while the dialog is open.
    shell.run(prelude + R"JS(
      window.__picked = undefined;
      settle(mgx.invoke('e2e_pick_folder', { title: 'Choose the client folder', start: arguments[0] })).then((r) => { window.__picked = r; });
      done(true);)JS",
              Json::array({start.string()}));
    ASSERT_TRUE(e2e::wait_until([&] { return !shell.x_windows("Choose the client folder").empty(); }, 10s)) << key;
    std::this_thread::sleep_for(500ms);  // until the dialog has drawn itself
    const std::string line = shell.x_windows("Choose the client folder").at(0);
    // Cuts the X id out of the listing line: from its first "0x" to the next space.
    const std::string id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
    press_key(shell.display(), id, key);
    Json picked;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          // Until the reply arrives this yields the string 'waiting', which is not an object, so
          // polling goes on; a result that holds an error key also keeps it waiting.
          picked = shell.run("done(window.__picked === undefined ? 'waiting' : window.__picked);");
          return picked.is_object() && !picked.contains("error");
        },
        10s))
        << key << " " << picked.dump() << "\n" << shell.stderr_text();
    // Escape cancels and gives null; Return accepts the folder the dialog opened in, the start
    // folder.
    if (std::string(key) == "Escape")
      EXPECT_EQ(picked, ok(nullptr));
    else
      EXPECT_EQ(picked, ok(start.string()));
    // The dialog must be gone before the next key's round, or the window search there would find
    // this one.
    EXPECT_TRUE(e2e::wait_until([&] { return shell.x_windows("Choose the client folder").empty(); }, 5s)) << key;
  }
  expect_clean_end(shell);
}
