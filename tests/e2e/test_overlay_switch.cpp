// "--overlay-test" in the real program under Xvfb: the overlay window on the embedded overlay
// page, driven by the canned client log, with and without a window manager.
#include "e2e/shell_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
using testsupport::WindowManager;

using e2e::xprop;

namespace {

// Collects the "stage" events that reach the main page from now on.
const std::string listen_stages = R"JS(
  window.__stages = [];
  window.__MGX__.listen('stage', (e) => window.__stages.push(e.payload)).then(() => done(true));
)JS";

Json stages(e2e::Shell& s) { return s.run("done(window.__stages);"); }

bool overlay_exists(e2e::Shell& s) {
  return s.run("window.__MGX__.invoke('e2e_has_window', {label: 'overlay'}).then(done, () => done(null));") == true;
}

// The X ids of the managed windows named "Marrowgate" (with a window manager).
std::vector<std::string> managed_windows(const e2e::Shell& s) {
  std::vector<std::string> out;
  std::string list = xprop(s, "-root _NET_CLIENT_LIST");
  for (std::size_t pos = 0; (pos = list.find("0x", pos)) != std::string::npos;) {
    std::size_t end = list.find_first_of(", \n", pos);
    std::string id = list.substr(pos, end - pos);
    if (xprop(s, "-id " + id + " _NET_WM_NAME").find("\"Marrowgate\"") != std::string::npos) out.push_back(id);
    pos = end;
  }
  return out;
}

// The program's overlay test starts only once the test has opened this gate: on a busy machine a
// WebDriver session can take longer than the whole overlay test lasts.
struct OverlayGate {
  explicit OverlayGate(const testsupport::IsolatedEnv& env) : file(env.root() / "overlay-gate") {
    ::setenv("MGX_E2E_OVERLAY_GATE", file.c_str(), 1);
  }
  ~OverlayGate() { ::unsetenv("MGX_E2E_OVERLAY_GATE"); }
  void open() { testsupport::write_text(file, ""); }
  std::filesystem::path file;
};

bool seen(const Json& list, const Json& stage) {
  for (const auto& s : list)
    if (s == stage) return true;
  return false;
}

}  // namespace

TEST(OverlaySwitch, UnderAWindowManagerTheOverlayIsFullScreenAboveAndRunsToTheWorld) {
  testsupport::IsolatedEnv env;
  OverlayGate gate(env);
  e2e::Shell s(env, {"--overlay-test", "en"}, e2e::e2e_program(), WindowManager::openbox);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s.run(listen_stages), true);
  gate.open();

  std::string overlay;
  ASSERT_TRUE(e2e::wait_until([&] {
    for (const auto& id : managed_windows(s))
      if (xprop(s, "-id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos) overlay = id;
    return !overlay.empty();
  }, 20s)) << xprop(s, "-root _NET_CLIENT_LIST");
  const std::string state = xprop(s, "-id " + overlay + " _NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(xprop(s, "-id " + overlay + " _MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos);
  EXPECT_TRUE(overlay_exists(s));
  // It has the focus: the active window is the overlay.
  EXPECT_TRUE(e2e::wait_until([&] { return xprop(s, "-root _NET_ACTIVE_WINDOW").find(overlay) != std::string::npos; }, 10s))
      << xprop(s, "-root _NET_ACTIVE_WINDOW") << " overlay " << overlay;

  // The canned log runs to its end; the overlay closes itself after "world".
  ASSERT_TRUE(e2e::wait_until([&] { return !overlay_exists(s); }, 60s));
  const Json got = stages(s);
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_FALSE(got.empty());
  for (const Json& want : {Json{{"key", "auth"}, {"pct", -1}}, Json{{"key", "download"}, {"pct", -1}},
                           Json{{"key", "mount"}, {"pct", 4}}, Json{{"key", "verify"}, {"pct", 69}},
                           Json{{"key", "mount"}, {"pct", 97}}})
    EXPECT_TRUE(seen(got, want)) << want.dump() << " in " << got.dump();
  EXPECT_EQ(got.back(), (Json{{"key", "world"}, {"pct", 100}})) << got.dump();
  EXPECT_TRUE(std::filesystem::exists(env.tmp() / "mgx-overlay-test" / "CitizenFX_log_test.log"));

  auto rc = s.end();
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << s.stderr_text();
  EXPECT_EQ(s.stderr_text().find("Sanitizer"), std::string::npos) << s.stderr_text();
}

TEST(OverlaySwitch, WithoutAWindowManagerItCoversTheScreenAndTheDismissCommandEndsIt) {
  testsupport::IsolatedEnv env;
  OverlayGate gate(env);
  e2e::Shell s(env, {"--overlay-test"});
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s.run(listen_stages), true);
  gate.open();

  // The overlay is the toplevel "Marrowgate" as large as the screen (1920x1080), at its corner.
  ASSERT_TRUE(e2e::wait_until([&] {
    for (const auto& line : s.x_windows("Marrowgate"))
      if (line.find("1920x1080+0+0") != std::string::npos) return true;
    return false;
  }, 20s)) << e2e::command_output("DISPLAY=" + s.display() + " xwininfo -root -children");
  // Once the follower has found the log, the page dismisses the overlay with the command the
  // overlay page's Escape sends (that page is still a stand-in; a page call is what it makes).
  ASSERT_TRUE(e2e::wait_until([&] { return !stages(s).empty(); }, 40s)) << stages(s).dump();
  ASSERT_EQ(s.run("window.__MGX__.invoke('overlay_dismiss').then(done, (e) => done(String(e)));"), nullptr);
  ASSERT_TRUE(e2e::wait_until([&] { return !overlay_exists(s); }, 10s)) << "overlay_dismiss closes the overlay";
  const std::size_t at_dismissal = stages(s).size();

  // The writer goes on for several seconds; the follower has ended and sends nothing more.
  std::this_thread::sleep_for(6s);
  const Json after = stages(s);
  EXPECT_LE(after.size(), at_dismissal + 1) << after.dump();  // at most one tick already under way
  EXPECT_FALSE(seen(after, Json{{"key", "world"}, {"pct", 100}})) << after.dump();
  for (const auto& line : s.x_windows("Marrowgate")) EXPECT_EQ(line.find("1920x1080"), std::string::npos) << line;

  auto rc = s.end();
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << s.stderr_text();
}
