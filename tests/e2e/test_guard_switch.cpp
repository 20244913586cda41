// "--guard-test NAME" in the real program under Xvfb: a window of the named process (this test
// program itself) gets the launcher's title and icon, and "app.ico" lands in the data folder.
#include <unistd.h>

#include "e2e/shell_harness.hpp"
#include "pages/app_icon.hpp"
#include "support/x_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(GuardSwitch, AWindowOfTheNamedProcessIsBranded) {
  testsupport::IsolatedEnv env;
  // The name in other letter case: the switch lower-cases it.
  std::string name = fs::read_symlink("/proc/self/exe").filename().string();
  std::string shouted = name;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  e2e::Shell s(env, {"--guard-test", shouted});
  ASSERT_TRUE(s.ok()) << s.error();

  testsupport::XClient x(s.display());
  ASSERT_TRUE(x.ok());
  const auto mine = x.create({.title = "some tool", .pid = ::getpid()});
  const auto other = x.create({.title = "not the game", .pid = 1});
  // The title and the icon are two separate property changes of one pass: wait for both.
  ASSERT_TRUE(e2e::wait_until([&] {
    auto title = x.property(mine, "_NET_WM_NAME");
    return title && title->bytes == "Marrowgate" && x.property(mine, "_NET_WM_ICON").has_value();
  }, 20s));
  auto icon = x.property(mine, "_NET_WM_ICON");
  ASSERT_TRUE(icon.has_value());
  EXPECT_GT(icon->items.size(), 2u);
  auto untouched = x.property(other, "_NET_WM_NAME");
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->bytes, "not the game");
  EXPECT_EQ(testsupport::read_text(env.app_dir() / "app.ico"), std::string(pages::app_icon()));

  auto rc = s.end();
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << s.stderr_text();
}
