// ctest-lock: game-processes
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/process_probes.hpp"
#include "game/detect.hpp"
#include "platform/processes.hpp"
#include "platform/wine.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::IsolatedEnv;
using testsupport::TempDir;
using testsupport::write_text;

using testsupport::eventually;

namespace {


struct NameCase {
  std::string name;
  bool game;
  bool client;
};

// The letter-case and containment rules of the two name tests.
const std::vector<NameCase> name_cases = {
    {"Marrowgate.exe", false, true},
    {"MARROWGATE.EXE", false, true},
    {"marrowgate.exe", false, true},
    {"marrowgate_", false, true},
    {"Marrowgate_b3258", false, true},
    {"Marrowgate", false, false},
    {"Marrowgate.bin", false, false},
    {"Marrowgate.exe.bak", false, false},
    {"xMarrowgate.exe", false, false},
    {"Marrowgate_b3258_GTAProcess.exe", true, true},
    {"marrowgate_GtApRoCeSs", true, true},
    {"FiveM_b3258_GameProcess.exe", true, true},
    {"anything-GAMEPROCESS", true, true},
    {"gtaprocess", true, true},
    {"GTA5.exe", false, false},
    {"game-process.exe", false, false},
};

TEST(ProbeNames, GameAndClientTests) {
  for (const auto& c : name_cases) {
    EXPECT_EQ(core::is_game_image(c.name), c.game) << c.name;
    EXPECT_EQ(core::is_client_image(c.name), c.client) << c.name;
  }
}

// Real processes under the names: /bin/sleep copied to each name. Long names also prove that the
// probes see past the kernel's 15-byte process name ("FiveM_b3258_Gam" alone is no game).
TEST(Probes, SeeRunningProcessesByImageName) {
  ASSERT_TRUE(eventually([] { return !core::client_process_running(); }))
      << "a client-like process already runs on this machine";
  TempDir dir;
  for (const auto& c : name_cases) {
    SCOPED_TRACE(c.name);
    fs::path exe = dir.path() / c.name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    auto child = platform::spawn({exe, {"30"}, std::nullopt, {}});
    ASSERT_TRUE(child) << child.error();
    // Wait until the process shows its own name, not the one it was forked under.
    ASSERT_TRUE(eventually([&] { return platform::process_image_name(child->pid()) == c.name; }));
    // Awaited rather than read once: a client-like process of a test run in another build folder
    // may come and go meanwhile (the lock only keeps the programs of one run apart).
    EXPECT_TRUE(eventually([&] { return core::game_process_running() == c.game; }));
    EXPECT_TRUE(eventually([&] { return core::client_process_running() == c.client; }));
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(eventually([] { return !core::game_process_running(); }));
    EXPECT_TRUE(eventually([] { return !core::client_process_running(); }));
  }
}

TEST(Probes, EndedClientCountsAsNotRunningBeforeItIsReaped) {
  TempDir dir;
  fs::path exe = dir.path() / "Marrowgate_b3258_GameProcess.exe";
  fs::copy_file("/bin/sleep", exe);
  auto child = platform::spawn({exe, {"30"}, std::nullopt, {}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(eventually([] { return core::game_process_running(); }));
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  // A launcher that has not yet collected its child must not wait for a game that is gone.
  EXPECT_TRUE(eventually([] { return !core::client_process_running(); }));
  EXPECT_TRUE(child->wait());
}

class GtaDetect : public ::testing::Test {
 protected:
  IsolatedEnv env;
  fs::path drive(char letter) const { return env.wineprefix() / "dosdevices" / (std::string(1, letter) + ":"); }
  fs::path folder(int index) const { return *platform::windows_path(game::gta_folders[index]); }
};

TEST_F(GtaDetect, FoldersResolveInsideTheWinePrefix) {
  struct Case {
    std::string_view windows;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {game::gta_folders[0], drive('c') / "Program Files" / "Rockstar Games" / "Grand Theft Auto V"},
      {game::gta_folders[1], drive('c') / "Program Files (x86)" / "Steam" / "steamapps" / "common" / "Grand Theft Auto V"},
      {game::gta_folders[2], drive('c') / "Program Files" / "Epic Games" / "GTAV"},
      {game::gta_folders[3], drive('d') / "SteamLibrary" / "steamapps" / "common" / "Grand Theft Auto V"},
      {game::gta_folders[4], drive('d') / "Games" / "Grand Theft Auto V"},
      {game::gta_folders[5], drive('d') / "Rockstar Games" / "Grand Theft Auto V"},
      {game::gta_folders[6], drive('e') / "SteamLibrary" / "steamapps" / "common" / "Grand Theft Auto V"},
      {game::gta_folders[7], drive('f') / "SteamLibrary" / "steamapps" / "common" / "Grand Theft Auto V"},
      {game::gta_folders[8], drive('f') / "Games" / "Grand Theft Auto V"},
      {"c:\\", drive('c')},
      {"D:", drive('d')},
      {"C:\\a\\\\b\\.\\c", drive('c') / "a" / "b" / "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::windows_path(c.windows), c.expected) << c.windows;
  for (std::string_view bad : {"", "C", "\\\\server\\share", "1:\\x", "relative\\path", "C:\\..\\..\\etc"})
    EXPECT_EQ(platform::windows_path(bad), std::nullopt) << bad;
}

TEST_F(GtaDetect, WinePrefixFallsBackToTheHomeFolder) {
  for (const char* value : {"relative/prefix", ""}) {
    setenv("WINEPREFIX", value, 1);
    EXPECT_EQ(platform::wine_prefix(), env.root() / "home" / ".wine") << value;
  }
  unsetenv("WINEPREFIX");
  EXPECT_EQ(platform::wine_prefix(), env.root() / "home" / ".wine");
  write_text(env.root() / "home" / ".wine" / "dosdevices" / "c:" / "Program Files" / "Epic Games" / "GTAV" / "GTA5.exe",
             "x");
  EXPECT_EQ(game::detect_gta_path(),
            (env.root() / "home" / ".wine" / "dosdevices" / "c:" / "Program Files" / "Epic Games" / "GTAV").string());
}

TEST_F(GtaDetect, FirstFolderHoldingTheGameFile) {
  EXPECT_EQ(game::detect_gta_path(), std::nullopt) << "nothing installed";

  // A folder named like the game file is no game; the search goes on to the third place.
  fs::create_directories(folder(0) / "GTA5.exe");
  write_text(folder(2) / "GTA5.exe", "x");
  write_text(folder(8) / "GTA5.exe", "x");
  EXPECT_EQ(game::detect_gta_path(), folder(2).string());

  fs::remove_all(drive('c'));
  EXPECT_EQ(game::detect_gta_path(), folder(8).string());

  // Letter case matters on this file system: "gta5.exe" is another file.
  fs::remove_all(drive('f'));
  write_text(folder(4) / "gta5.exe", "x");
  EXPECT_EQ(game::detect_gta_path(), std::nullopt);
}

TEST_F(GtaDetect, LinksAreFollowed) {
  // Wine drives are links themselves; a drive pointing at a Steam library elsewhere is the usual case.
  TempDir library;
  fs::path game_file = library.path() / "SteamLibrary" / "steamapps" / "common" / "Grand Theft Auto V" / "GTA5.exe";
  write_text(game_file, "x");
  fs::create_directories(env.wineprefix() / "dosdevices");
  fs::create_directory_symlink(library.path(), drive('e'));
  EXPECT_EQ(game::detect_gta_path(), folder(6).string());

  // A dangling link in an earlier place is skipped.
  fs::create_directories(folder(3));
  fs::create_symlink(library.path() / "missing.exe", folder(3) / "GTA5.exe");
  EXPECT_EQ(game::detect_gta_path(), folder(6).string());

  // A link to the file counts as the file.
  fs::create_directories(folder(1));
  fs::create_symlink(game_file, folder(1) / "GTA5.exe");
  EXPECT_EQ(game::detect_gta_path(), folder(1).string());
}

}  // namespace
