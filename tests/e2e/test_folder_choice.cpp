// The folder choice through the real program: the page calls the command, the native dialog opens
// beside the current client folder, and the player's answer comes back as the folder to use.
#include "core/settings.hpp"
#include "e2e/shell_harness.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string prelude = R"JS(
const mgx = window.__MGX__;
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }));
)JS";

// The dialog's X id: a shown toplevel named "Marrowgate" that is not the 1180x700 main window.
std::string dialog_id(e2e::Shell& shell) {
  for (const auto& line : shell.x_windows("Marrowgate")) {
    if (line.find("1180x700") != std::string::npos) continue;
    const std::string id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
    const std::string info = e2e::command_output("DISPLAY=" + shell.display() + " xwininfo -id " + id + " 2>&1");
    if (info.find("IsViewable") != std::string::npos) return id;
  }
  return {};
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void press_key(const std::string& display, const std::string& window, const char* keysym_name) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  // A window that went away meanwhile must not end the test program.
  XSetErrorHandler(ignore_x_error);
  XSetInputFocus(dpy, static_cast<Window>(std::stoul(window, nullptr, 16)), RevertToParent, CurrentTime);
  XSync(dpy, False);
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym_name));
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace

TEST(FolderChoice, TheDialogOpensBesideTheClientAndAnswersTheFolderToUse) {
  testsupport::IsolatedEnv env;
  const fs::path games = env.root() / "games";
  testsupport::write_text(games / "saves.txt", "not empty");
  core::Settings s = core::default_settings();
  s.client_dir = (games / "client").string();
  ASSERT_TRUE(core::write_settings(s));
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();

  // Return takes the folder the dialog opened in (the client folder's parent, which holds
  // something, so the client goes into a folder of its own there); Escape cancels.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"Return", Json{{"ok", (games / "Marrowgate").string()}}},
      {"Escape", Json{{"ok", nullptr}}},
  };
  for (const auto& [key, expected] : cases) {
    shell.run(prelude + R"JS(
      window.__picked = undefined;
      settle(mgx.invoke('pick_client_folder')).then((r) => { window.__picked = r; });
      done(true);)JS");
    ASSERT_TRUE(e2e::wait_until([&] { return !dialog_id(shell).empty(); }, 15s))
        << key << "\n" << e2e::command_output("DISPLAY=" + shell.display() + " xwininfo -root -children");
    std::this_thread::sleep_for(500ms);  // until the dialog has drawn itself
    press_key(shell.display(), dialog_id(shell), key);
    Json picked;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          picked = shell.run("done(window.__picked === undefined ? 'waiting' : window.__picked);");
          return picked.is_object() && !picked.contains("error");
        },
        10s))
        << key << " " << picked.dump() << "\n" << shell.stderr_text();
    EXPECT_EQ(picked, expected) << key;
    EXPECT_TRUE(e2e::wait_until([&] { return dialog_id(shell).empty(); }, 5s)) << key;
  }
  EXPECT_FALSE(fs::exists(games / "Marrowgate")) << "the choice creates nothing";

  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value()) << "the program did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}
