// Host paths as a Windows program under Wine names them, in a real prefix whose drive links point
// at folders of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/wine.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace {

class DrivePathTest : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;  // WINEPREFIX is env.wineprefix()
  fs::path prefix = env.wineprefix();
  fs::path drive_c = prefix / "drive_c";
  fs::path games = env.root() / "games";  // what "d:" leads to
  fs::path outside = env.root() / "elsewhere";

  void SetUp() override {
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(drive_c / "Program Files" / "Rockstar Games" / "Grand Theft Auto V");
    fs::create_directories(games / "Steam");
    fs::create_directories(outside);
    // As Wine lays a prefix out: relative link for c:, absolute ones for the rest, "z:" at the root,
    // and device entries ("c::") that are no drive folders.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_directory_symlink(games, prefix / "dosdevices" / "d:");
    fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
    fs::create_symlink("/dev/null", prefix / "dosdevices" / "c::");
    // A drive whose folder lies inside drive c: is the more specific name for what is in it.
    fs::create_directories(drive_c / "inner");
    fs::create_directory_symlink(drive_c / "inner", prefix / "dosdevices" / "e:");
    // A dangling drive link is skipped.
    fs::create_directory_symlink(env.root() / "gone", prefix / "dosdevices" / "f:");
  }
};

TEST_F(DrivePathTest, FoldersBehindDriveLinksTakeTheirLetterOthersTakeZ) {
  // A folder that only shares the beginning of a drive folder's name is not inside it.
  fs::create_directories(prefix / "drive_c2" / "x");
  fs::create_directory_symlink(drive_c / "Program Files", outside / "via-link");
  struct Case {
    fs::path host;
    std::string windows;
  };
  const std::vector<Case> cases = {
      {drive_c / "Program Files" / "Rockstar Games" / "Grand Theft Auto V",
       "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V"},
      {drive_c, "C:\\"},
      {drive_c / "Program Files" / "", "C:\\Program Files"},
      {games / "Steam" / "game.exe", "D:\\Steam\\game.exe"},
      {drive_c / "inner" / "a", "E:\\a"},
      // Links on the way are resolved before the drives are compared.
      {outside / "via-link" / "GTA", "C:\\Program Files\\GTA"},
      {prefix / "dosdevices" / "c:" / "users", "C:\\users"},
      {prefix / "drive_c2" / "x", "Z:" + [&] {
         std::string s = (prefix / "drive_c2" / "x").string();
         for (char& ch : s)
           if (ch == '/') ch = '\\';
         return s;
       }()},
      {"/", "Z:\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::drive_path(c.host), c.windows) << c.host;
}

TEST_F(DrivePathTest, WithoutARootDriveOrAPrefixEverythingOutsideTheDrivesIsZ) {
  fs::remove(prefix / "dosdevices" / "z:");
  const fs::path file = outside / "progress.txt";
  std::string expected = "Z:" + file.string();
  for (char& ch : expected)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(platform::drive_path(file), expected);
  EXPECT_EQ(platform::drive_path(games / "x"), "D:\\x");

  fs::remove_all(prefix);
  EXPECT_EQ(platform::drive_path(file), expected);
  EXPECT_EQ(platform::drive_path(games / "x"), "Z:" + [&] {
    std::string s = (games / "x").string();
    for (char& ch : s)
      if (ch == '/') ch = '\\';
    return s;
  }());
}

TEST_F(DrivePathTest, TheReverseOfWindowsPath) {
  const std::string windows = "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V";
  auto host = platform::windows_path(windows);
  ASSERT_TRUE(host);
  EXPECT_EQ(platform::drive_path(*host), windows);
}

}  // namespace
