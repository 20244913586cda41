// The folder choice through the real program: the page calls the command, the native dialog opens
// beside the current client folder, and the player's answer comes back as the folder to use.
#include "core/settings.hpp"
#include "e2e/page_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string prelude = R"JS(
const mgx = window.__MGX__;
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }));
)JS";

using e2e::dialog_id;
using e2e::press_key;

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
