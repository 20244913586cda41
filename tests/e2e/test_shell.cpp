// The real program under Xvfb, driven through WebKitWebDriver.
#include <set>

#include "account/session.hpp"
#include "app/clock.hpp"
#include "build_config.hpp"
#include "e2e/shell_harness.hpp"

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

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// Ends the session and checks that the program ended cleanly (no sanitizer report).
void expect_clean_end(e2e::Shell& shell) {
  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value()) << "the program did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

std::string xprop(const e2e::Shell& shell, const std::string& id, const std::string& prop) {
  return e2e::command_output("DISPLAY=" + shell.display() + " xprop -id " + id + " " + prop + " 2>&1");
}

// The main window's X id: the toplevel named "Marrowgate" with the configured size.
std::string main_window_id(e2e::Shell& shell) {
  for (const auto& line : shell.x_windows("Marrowgate"))
    if (line.find("1180x700") != std::string::npos) return line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
  return {};
}

}  // namespace

TEST(ShellWindow, MainWindowOpensCentredAt1180x700WithoutDecorations) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  EXPECT_EQ(shell.get("/window/rect"), (Json{{"x", 370}, {"y", 190}, {"width", 1180}, {"height", 700}}));
  EXPECT_EQ(shell.get("/url"), "mgx://localhost/index.html");
  const std::string id = main_window_id(shell);
  ASSERT_FALSE(id.empty()) << e2e::command_output("DISPLAY=" + shell.display() + " xwininfo -root -children");
  // Motif hints: flags 0x2 (decorations given), decorations 0.
  EXPECT_NE(xprop(shell, id, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos) << xprop(shell, id, "_MOTIF_WM_HINTS");
  EXPECT_NE(xprop(shell, id, "_NET_WM_NAME").find("\"Marrowgate\""), std::string::npos);
  EXPECT_NE(xprop(shell, id, "WM_NORMAL_HINTS").find("minimum size: 980 by 600"), std::string::npos)
      << xprop(shell, id, "WM_NORMAL_HINTS");

  // The stand-in page's script ran and reached the native side.
  Json line = shell.run(prelude + R"JS(
    (async () => {
      for (let i = 0; i < 100 && document.getElementById('session-line').textContent === '\u2026'; ++i) await sleep(50);
      done(document.getElementById('session-line').textContent);
    })();)JS");
  EXPECT_EQ(line, "SIGNED OUT");

  // Asking for a size below the minimum gives the minimum; larger sizes are taken.
  Json small = shell.command("/window/rect", {{"width", 800}, {"height", 500}});
  EXPECT_EQ(small["width"], 980) << small.dump();
  EXPECT_EQ(small["height"], 600) << small.dump();
  Json large = shell.command("/window/rect", {{"width", 1300}, {"height", 800}});
  EXPECT_EQ(large["width"], 1300) << large.dump();
  Json back = shell.command("/window/rect", {{"width", 1180}, {"height", 700}});
  EXPECT_EQ(back["width"], 1180) << back.dump();

  const std::string png = shell.screenshot_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  fs::create_directories(e2e::build_dir() / "e2e-screens");
  testsupport::write_text(e2e::build_dir() / "e2e-screens" / "main.png", png);

  // The set-up hook started the endpoints refresh: its request went to the (loopback) proxy.
  std::string host = build_config::storage_base;
  host = host.substr(host.find("://") + 3);
  if (host.ends_with('/')) host.pop_back();
  if (std::string(build_config::storage_base).starts_with("https://") && host.find(':') == std::string::npos) host += ":443";
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& l : shell.proxy_requests())
          if (l.find(host) != std::string::npos) return true;
        return false;
      },
      10s))
      << "no request for " << host;

  expect_clean_end(shell);
}

