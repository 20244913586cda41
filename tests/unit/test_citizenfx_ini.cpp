// The client's configuration file: what is appended, what is left alone, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/client_start.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

namespace {

const std::string pools =
    "PoolSizesIncrease={\"AttachmentExtension\":430,\"Building\":500,\"CMoveObject\":10,\"InteriorProxy\":450,"
    "\"LightEntity\":1000,\"Object\":2000,\"OcclusionInteriorInfo\":20,\"OcclusionPortalEntity\":750,"
    "\"OcclusionPortalInfo\":750,\"PortalInst\":225,\"TxdStore\":26000,\"netGameEvent\":400}";

std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

TEST(CitizenFxIniText, KeysAppendedOnlyWhenMissing) {
  ASSERT_EQ(pools.size(), 264u);
  const std::string fresh = crlf({"[Game]", "IVPath=/games/GTAV", "SavedBuildNumber=3258", "DefaultBuild=3258", pools});
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::string ivpath;
    std::optional<std::string> expected;  // none: left as it is
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "/games/GTAV", fresh},
      {"white space only", std::string(" \r\n\t\n"), "/games/GTAV", fresh},
      {"no base game known", std::nullopt, "",
       crlf({"[Game]", "SavedBuildNumber=3258", "DefaultBuild=3258", pools})},
      {"both markers anywhere, even in a comment", std::string("; IVPath= and SavedBuildNumber= were here\n"),
       "/games/GTAV", std::nullopt},
      {"section in other case, IVPath present",
       std::string("[game]\nIVPath=C:\\GTA\n"), "/games/GTAV",
       crlf({"[game]", "IVPath=C:\\GTA", "SavedBuildNumber=3258", "DefaultBuild=3258", pools})},
      {"blanks before a key count, its value stays",
       std::string("[Game]\r\n   DefaultBuild=2699\r\n"), "/g",
       crlf({"[Game]", "   DefaultBuild=2699", "IVPath=/g", "SavedBuildNumber=3258", pools})},
      {"Unicode white space before a key counts too (no-break, ideographic space)",
       std::string("[Game]\n\u00a0\u3000\tDefaultBuild=2699\n"), "/g",
       crlf({"[Game]", "\u00a0\u3000\tDefaultBuild=2699", "IVPath=/g", "SavedBuildNumber=3258", pools})},
      {"key test is case-sensitive", std::string("[Game]\ndefaultbuild=2699\n"), "",
       crlf({"[Game]", "defaultbuild=2699", "SavedBuildNumber=3258", "DefaultBuild=3258", pools})},
      {"no section: one goes first; later sections stay before the new keys",
       std::string("Name=x\n[Other]\nA=1"), "",
       crlf({"[Game]", "Name=x", "[Other]", "A=1", "SavedBuildNumber=3258", "DefaultBuild=3258", pools})},
      {"LF becomes CR LF; a final line end gives no empty line", std::string("[Game]\nIVPath=/a\nX=1\n\nY=2\n"), "/b",
       crlf({"[Game]", "IVPath=/a", "X=1", "", "Y=2", "SavedBuildNumber=3258", "DefaultBuild=3258", pools})},
      {"a key named like a managed one plus more is another key", std::string("[Game]\nIVPathX=1\n"), "/b",
       crlf({"[Game]", "IVPathX=1", "IVPath=/b", "SavedBuildNumber=3258", "DefaultBuild=3258", pools})},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> existing;
    if (c.existing) existing = *c.existing;
    EXPECT_EQ(game::citizenfx_ini_text(existing, c.ivpath), c.expected) << c.name;
  }
}

class CitizenFxIniFile : public ::testing::Test {
 protected:
  testsupport::IsolatedEnv env;
  fs::path client = env.root() / "client";
  fs::path gta = env.root() / "gta";
  fs::path ini = client / "CitizenFX.ini";

  void SetUp() override {
    fs::create_directories(client);
    fs::create_directories(gta);
    write_text(gta / "GTA5.exe", "MZ");
  }
};

TEST_F(CitizenFxIniFile, BaseGameFromSettingsOrDetectedOrNone) {
  // The stored folder, trimmed, when GTA5.exe is there.
  game::write_citizenfx_ini(client, "  " + gta.string() + " \t", game::PathForm::host);
  EXPECT_EQ(read_text(ini), crlf({"[Game]", "IVPath=" + gta.string(), "SavedBuildNumber=3258", "DefaultBuild=3258", pools}));

  // A stored folder without GTA5.exe falls back to the detected one, found in the Wine prefix.
  fs::remove(ini);
  const fs::path detected = env.wineprefix() / "dosdevices" / "c:" / "Program Files" / "Epic Games" / "GTAV";
  fs::create_directories(detected);
  write_text(detected / "GTA5.exe", "MZ");
  game::write_citizenfx_ini(client, (env.root() / "nothing").string(), game::PathForm::host);
  EXPECT_EQ(read_text(ini), crlf({"[Game]", "IVPath=" + detected.string(), "SavedBuildNumber=3258", "DefaultBuild=3258", pools}));

  // Neither: no IVPath line.
  fs::remove(ini);
  fs::remove(detected / "GTA5.exe");
  game::write_citizenfx_ini(client, "   ", game::PathForm::host);
  EXPECT_EQ(read_text(ini), crlf({"[Game]", "SavedBuildNumber=3258", "DefaultBuild=3258", pools}));
}

TEST_F(CitizenFxIniFile, AClientUnderWineReadsTheBaseGameFolderInItsWindowsForm) {
  const fs::path prefix = env.wineprefix();
  fs::create_directories(prefix / "drive_c" / "Games" / "GTAV");
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  write_text(prefix / "drive_c" / "Games" / "GTAV" / "GTA5.exe", "MZ");

  game::write_citizenfx_ini(client, (prefix / "drive_c" / "Games" / "GTAV").string(), game::PathForm::windows);
  EXPECT_EQ(read_text(ini), crlf({"[Game]", "IVPath=C:\\Games\\GTAV", "SavedBuildNumber=3258", "DefaultBuild=3258", pools}));

  fs::remove(ini);
  std::string outside = "Z:" + gta.string();
  for (char& c : outside)
    if (c == '/') c = '\\';
  game::write_citizenfx_ini(client, gta.string(), game::PathForm::windows);
  EXPECT_EQ(read_text(ini), crlf({"[Game]", "IVPath=" + outside, "SavedBuildNumber=3258", "DefaultBuild=3258", pools}));
}

TEST_F(CitizenFxIniFile, FilesThatMustNotBeWrittenOverStayAsTheyAre) {
  // Complete already: byte for byte, line ends included.
  const std::string complete = "[Game]\nIVPath=x\nSavedBuildNumber=1\n";
  write_text(ini, complete);
  game::write_citizenfx_ini(client, gta.string(), game::PathForm::host);
  EXPECT_EQ(read_text(ini), complete);

  // Not UTF-8: the player's file is kept rather than replaced by fresh content.
  const std::string latin1 = "[Game]\nName=Jos\xe9\n";
  write_text(ini, latin1);
  game::write_citizenfx_ini(client, gta.string(), game::PathForm::host);
  EXPECT_EQ(read_text(ini), latin1);

  // A folder under the name, and a client folder that does not exist: nothing written, no failure.
  fs::remove(ini);
  fs::create_directory(ini);
  game::write_citizenfx_ini(client, gta.string(), game::PathForm::host);
  EXPECT_TRUE(fs::is_directory(ini));
  game::write_citizenfx_ini(env.root() / "missing", gta.string(), game::PathForm::host);
  EXPECT_FALSE(fs::exists(env.root() / "missing"));
}

TEST_F(CitizenFxIniFile, AnIncompleteFileGainsTheMissingKeysAtItsEnd) {
  write_text(ini, "[Other]\nA=1\n[Game]\nIVPath=keep\n");
  game::write_citizenfx_ini(client, gta.string(), game::PathForm::host);
  EXPECT_EQ(read_text(ini),
            crlf({"[Other]", "A=1", "[Game]", "IVPath=keep", "SavedBuildNumber=3258", "DefaultBuild=3258", pools}));
}

}  // namespace
