// The X11 layer against a real server, with no window manager and with openbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/x11/connection.hpp"
#include "support/async.hpp"
#include "support/x_client.hpp"
#include "support/x_server.hpp"

namespace {

using namespace std::chrono_literals;
using platform::x11::Connection;
using platform::x11::Icon;
using testsupport::eventually;
using testsupport::WindowManager;
using testsupport::XClient;
using testsupport::XWindow;

bool contains(const std::vector<unsigned long>& list, XWindow w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

class X11Layer : public ::testing::TestWithParam<WindowManager> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    setenv("DISPLAY", server.display().c_str(), 1);
    ASSERT_TRUE(client.ok()) << "cannot connect to " << server.display();
    auto opened = Connection::open();
    ASSERT_TRUE(opened) << opened.error();
    x.emplace(std::move(*opened));
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  bool managed() const { return GetParam() == WindowManager::openbox; }

  // Types `key`, then a marker key, and answers what the window got once the marker arrived:
  // whatever the first key did has happened by then.
  std::vector<std::string> typed(XWindow w, const std::string& key, const std::vector<std::string>& mods = {}) {
    std::size_t before = client.keys(w).size();
    client.type(key, mods);
    client.type("z");
    eventually([&] {
      auto k = client.keys(w);
      return std::find(k.begin() + static_cast<long>(before), k.end(), "z") != k.end();
    });
    auto k = client.keys(w);
    return std::vector<std::string>(k.begin() + static_cast<long>(before), k.end());
  }

  testsupport::XServer server{GetParam()};
  XClient client{server.display()};
  std::optional<Connection> x;
};

TEST_P(X11Layer, ClientWindowsAndWhatTheyAre) {
  XWindow main = client.create({.title = "Alpha", .pid = 4242});
  XWindow hidden = client.create({.title = "Hidden", .map = false});
  XWindow dialog = client.create({.title = "Dialog", .transient_for = main});
  XWindow menu = client.create({.title = "Menu", .override_redirect = true});

  std::vector<unsigned long> list;
  // A manager lists a window once it has taken it in.
  ASSERT_TRUE(eventually([&] {
    list = x->client_windows();
    return contains(list, main) && contains(list, dialog);
  }));
  // Without a manager every top-level window is listed; a manager lists only what it manages.
  EXPECT_EQ(contains(list, hidden), !managed());
  EXPECT_EQ(contains(list, menu), !managed());

  EXPECT_TRUE(x->viewable(main));
  EXPECT_TRUE(x->viewable(dialog));
  EXPECT_FALSE(x->viewable(hidden));
  EXPECT_FALSE(x->owned(main));
  EXPECT_TRUE(x->owned(dialog));

  EXPECT_EQ(x->window_pid(main), 4242);
  // No _NET_WM_PID: the server knows which process made the window.
  EXPECT_EQ(x->window_pid(hidden), static_cast<int>(::getpid()));
  client.set_cardinals(dialog, "_NET_WM_PID", {0});
  EXPECT_EQ(x->window_pid(dialog), static_cast<int>(::getpid()));
}

TEST_P(X11Layer, TitlesAsTheWindowsCarryThem) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> properties;  // name, type, bytes
    std::string title;
  };
  const std::vector<Case> cases = {
      {"EWMH name first", {{"_NET_WM_NAME", {"UTF8_STRING", "მარო"}}, {"WM_NAME", {"STRING", "Old"}}}, "მარო"},
      {"Latin-1 name only", {{"WM_NAME", {"STRING", "Caf\xe9"}}}, "Caf\xc3\xa9"},
      {"UTF-8 name only", {{"WM_NAME", {"UTF8_STRING", "\xc3\x9c" "ber"}}}, "\xc3\x9c" "ber"},
      {"malformed UTF-8", {{"_NET_WM_NAME", {"UTF8_STRING", "A\xff\xc3("}}}, "A\xef\xbf\xbd\xef\xbf\xbd("},
      {"no name", {}, ""},
  };
  for (const auto& c : cases) {
    XWindow w = client.create({});
    for (const auto& [name, value] : c.properties) client.set_property(w, name, value.first, value.second);
    EXPECT_EQ(x->title(w), c.title) << c.name;
  }
}

TEST_P(X11Layer, SettingATitleWritesBothNamesWhenTheyDiffer) {
  XWindow w = client.create({.title = "Game"});
  x->set_title(w, "Marrowgate");
  x->sync();
  auto net = client.property(w, "_NET_WM_NAME");
  auto old = client.property(w, "WM_NAME");
  ASSERT_TRUE(net && old);
  EXPECT_EQ(net->type, "UTF8_STRING");
  EXPECT_EQ(net->bytes, "Marrowgate");
  EXPECT_EQ(old->type, "STRING");
  EXPECT_EQ(old->bytes, "Marrowgate");
  EXPECT_EQ(x->title(w), "Marrowgate");

  // The same text again writes nothing; a name that differs alone is rewritten alone.
  int net_changes = client.property_changes(w, "_NET_WM_NAME");
  int old_changes = client.property_changes(w, "WM_NAME");
  x->set_title(w, "Marrowgate");
  client.set_property(w, "WM_NAME", "STRING", "Old");
  old_changes = client.property_changes(w, "WM_NAME");
  x->set_title(w, "Marrowgate");
  x->sync();
  EXPECT_EQ(client.property_changes(w, "_NET_WM_NAME"), net_changes);
  EXPECT_EQ(client.property_changes(w, "WM_NAME"), old_changes + 1);
  EXPECT_EQ(client.property(w, "WM_NAME")->bytes, "Marrowgate");

  // Text outside Latin-1 cannot be a STRING.
  x->set_title(w, "მარო");
  x->sync();
  EXPECT_EQ(client.property(w, "WM_NAME")->type, "UTF8_STRING");
  EXPECT_EQ(client.property(w, "WM_NAME")->bytes, "მარო");
  EXPECT_EQ(client.property(w, "_NET_WM_NAME")->bytes, "მარო");
}

TEST_P(X11Layer, IconsAreWrittenAndReadBackWhole) {
  XWindow w = client.create({.title = "Game"});
  // Openbox gives an iconless window its own default icon.
  if (!managed()) {
    EXPECT_EQ(x->icon(w), std::nullopt);
  }
  // Pixels with the top bit set would come back negative if the 64-bit longs were not masked.
  Icon icon{{2, 1, 0xff0000ff, 0x80ffffff, 1, 1, 0xffffffff}};
  x->set_icon(w, icon);
  x->sync();
  auto raw = client.property(w, "_NET_WM_ICON");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, "CARDINAL");
  EXPECT_EQ(raw->format, 32);
  EXPECT_EQ(raw->items, icon.data);
  EXPECT_EQ(x->icon(w), icon);

  int changes = client.property_changes(w, "_NET_WM_ICON");
  x->set_icon(w, icon);
  x->sync();
  EXPECT_EQ(client.property_changes(w, "_NET_WM_ICON"), changes);
  // Same size, another picture: written.
  client.set_cardinals(w, "_NET_WM_ICON", {2, 1, 0xff0000ff, 0x80fffffe, 1, 1, 0xffffffff});
  changes = client.property_changes(w, "_NET_WM_ICON");
  x->set_icon(w, icon);
  x->sync();
  EXPECT_EQ(client.property_changes(w, "_NET_WM_ICON"), changes + 1);
  EXPECT_EQ(x->icon(w), icon);

  // A full-size icon needs more than one plain request can carry.
  Icon big{{256, 256}};
  big.data.resize(2 + 256 * 256, 0xff336699);
  x->set_icon(w, big);
  x->sync();
  EXPECT_EQ(client.property(w, "_NET_WM_ICON")->items, big.data);
}

TEST_P(X11Layer, TheWindowInFront) {
  XWindow a = client.create({.title = "A"});
  XWindow b = client.create({.title = "B"});
  ASSERT_TRUE(client.focus(a));
  EXPECT_TRUE(eventually([&] { return x->foreground() == a; }));
  ASSERT_TRUE(client.focus(b));
  EXPECT_TRUE(eventually([&] { return x->foreground() == b; }));
}

TEST(X11LayerUnmanaged, FocusInsideAWindowAndFramedClients) {
  testsupport::XServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  setenv("DISPLAY", server.display().c_str(), 1);
  XClient client(server.display());
  ASSERT_TRUE(client.ok()) << "cannot connect to " << server.display();
  auto x = Connection::open();
  ASSERT_TRUE(x) << x.error();

  // The focus on a child: the top-level window is in front.
  XWindow top = client.create({.title = "Top"});
  XWindow child = client.create({.parent = top});
  ASSERT_TRUE(client.focus(child));
  EXPECT_EQ(x->foreground(), top);

  // A manager that frames windows without keeping the EWMH list: the client is the window in the
  // frame that carries WM_STATE.
  XWindow frame = client.create({.title = "Frame"});
  XWindow inner = client.create({.parent = frame});
  XWindow framed = client.create({.title = "Client", .parent = inner});
  client.set_wm_state(framed);
  auto list = x->client_windows();
  EXPECT_TRUE(contains(list, framed));
  EXPECT_FALSE(contains(list, frame));
  EXPECT_TRUE(contains(list, top));
  ASSERT_TRUE(client.focus(framed));
  EXPECT_EQ(x->foreground(), framed);

  // The focus nowhere in particular.
  client.focus_pointer_root();
  EXPECT_EQ(x->foreground(), 0u);
  unsetenv("DISPLAY");
}

TEST_P(X11Layer, VanishedWindowsFailQuietly) {
  XWindow w = client.create({.title = "Gone", .pid = 77});
  x->block_f8(w);
  client.destroy(w);
  EXPECT_FALSE(x->viewable(w));
  EXPECT_FALSE(x->owned(w));
  EXPECT_EQ(x->window_pid(w), std::nullopt);
  EXPECT_EQ(x->title(w), "");
  EXPECT_EQ(x->icon(w), std::nullopt);
  x->set_title(w, "Marrowgate");
  x->set_icon(w, Icon{{1, 1, 0xffffffff}});
  EXPECT_FALSE(x->block_f8(w));
  x->unblock_f8(w);
  x->sync();
  x->wait(10ms);
  // The connection goes on as before.
  XWindow other = client.create({.title = "Still here"});
  EXPECT_TRUE(eventually([&] { return contains(x->client_windows(), other); }));
  EXPECT_EQ(x->title(other), "Still here");
}

TEST_P(X11Layer, F8IsKeptFromABlockedWindowOnly) {
  XWindow game = client.create({.title = "Game"});
  XWindow other = client.create({.title = "Other"});
  ASSERT_TRUE(client.focus(game));
  EXPECT_EQ(typed(game, "F8"), (std::vector<std::string>{"F8", "z"}));

  ASSERT_TRUE(x->block_f8(game));
  EXPECT_EQ(typed(game, "F8"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(typed(game, "F8", {"Shift_L"}), (std::vector<std::string>{"z"}));
  EXPECT_EQ(typed(game, "F8", {"Control_L", "Alt_L"}), (std::vector<std::string>{"z"}));
  EXPECT_EQ(typed(game, "a"), (std::vector<std::string>{"a", "z"}));

  ASSERT_TRUE(client.focus(other));
  EXPECT_EQ(typed(other, "F8"), (std::vector<std::string>{"F8", "z"}));

  ASSERT_TRUE(client.focus(game));
  EXPECT_EQ(typed(game, "F8"), (std::vector<std::string>{"z"}));
  x->unblock_f8(game);
  EXPECT_EQ(typed(game, "F8"), (std::vector<std::string>{"F8", "z"}));
}

TEST_P(X11Layer, F8HeldOnTheWindowByAnotherProgram) {
  XWindow game = client.create({.title = "Game"});
  ASSERT_TRUE(client.focus(game));
  XClient other(server.display());
  other.grab_f8(game, 0);  // plain F8 only

  ASSERT_TRUE(x->block_f8(game));
  EXPECT_EQ(typed(game, "F8", {"Shift_L"}), (std::vector<std::string>{"z"}));
  EXPECT_EQ(typed(game, "F8", {"Control_L"}), (std::vector<std::string>{"z"}));
  // Plain F8 goes to the program that holds it; the game does not get it either.
  EXPECT_EQ(typed(game, "F8"), (std::vector<std::string>{"z"}));

  // Every combination held elsewhere: nothing left to grab.
  XWindow second = client.create({.title = "Second"});
  other.grab_f8(second, 1u << 15);  // any modifiers
  EXPECT_FALSE(x->block_f8(second));
}

TEST_P(X11Layer, KeyboardChangesAreReported) {
  XWindow game = client.create({.title = "Game"});
  ASSERT_TRUE(client.focus(game));
  x->watch_changes();
  ASSERT_TRUE(x->block_f8(game));
  int spare = client.unused_keycode();
  ASSERT_NE(spare, 0);
  client.map_key(spare, "F8");
  bool reported = false;
  for (int i = 0; i < 50 && !reported; ++i) reported = x->wait(100ms).keyboard;
  ASSERT_TRUE(reported);

  auto typed_spare = [&] {
    std::size_t before = client.keys(game).size();
    client.type_keycode(spare);
    client.type("z");
    eventually([&] { return client.keys(game).size() > before && client.keys(game).back() == "z"; });
    auto k = client.keys(game);
    return std::vector<std::string>(k.begin() + static_cast<long>(before), k.end());
  };
  // The grab made before the change does not cover the new key; a new one does.
  EXPECT_EQ(typed_spare(), (std::vector<std::string>{"F8", "z"}));
  x->unblock_f8(game);
  ASSERT_TRUE(x->block_f8(game));
  EXPECT_EQ(typed_spare(), (std::vector<std::string>{"z"}));
  EXPECT_EQ(typed(game, "F8"), (std::vector<std::string>{"z"}));
}

TEST_P(X11Layer, NewWindowsAreReported) {
  x->watch_changes();
  x->wait(0ms);
  XWindow w = client.create({.title = "New"});
  bool reported = false;
  for (int i = 0; i < 50 && !reported; ++i) reported = x->wait(100ms).windows;
  EXPECT_TRUE(reported);
  // Quiet once everything has been read. A window manager may still change the new window for a
  // moment (frame, focus, its own properties); after that, three waits in a row report nothing.
  int quiet = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (quiet < 3 && std::chrono::steady_clock::now() < end) quiet = x->wait(200ms).windows ? 0 : quiet + 1;
  EXPECT_EQ(quiet, 3) << "changes were still reported after 5 s";
  client.destroy(w);
  reported = false;
  for (int i = 0; i < 50 && !reported; ++i) reported = x->wait(100ms).windows;
  EXPECT_TRUE(reported);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, X11Layer, ::testing::Values(WindowManager::none, WindowManager::openbox),
                         [](const auto& info) { return std::string(testsupport::to_string(info.param)); });

TEST(X11Open, NoDisplay) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  auto none = Connection::open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "DISPLAY is not set");
  setenv("DISPLAY", ":4999", 1);
  auto unreachable = Connection::open();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "cannot open display \":4999\"");
  if (saved)
    setenv("DISPLAY", keep.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
