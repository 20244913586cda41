#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/client_dir.hpp"
#include "core/settings.hpp"
#include "platform/folders.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using client::ClientPlaces;
using testsupport::InFolder;
using testsupport::IsolatedEnv;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// A fresh home per test, with a launcher folder of its own so that nothing depends on where the
// test binary happens to live.
class ClientDirTest : public ::testing::Test {
 protected:
  IsolatedEnv env;
  fs::path launcher = env.root() / "launcher";
  ClientPlaces places{env.data_home(), launcher};

  fs::path per_user() const { return env.data_home() / "Marrowgate" / "client"; }

  static void put_client(const fs::path& folder) { write_text(folder / "Marrowgate.exe", "client"); }

  static void store_client_dir(const std::string& dir) {
    auto s = core::default_settings();
    s.client_dir = dir;
    ASSERT_TRUE(core::write_settings(s));
  }
};

TEST_F(ClientDirTest, OverrideAndStoredFolderRules) {
  struct Case {
    const char* name;
    std::optional<std::string> env_value;  // MGX_CLIENT_DIR; none = unset
    std::optional<std::string> stored;     // client_dir in settings.json; none = no file
    bool per_user_client;                  // Marrowgate.exe in the per-user folder
    std::string expected;                  // "@per-user", "@launcher" or a literal path
  };
  const std::vector<Case> cases = {
      {"override wins over everything", "/srv/mgx", "/stored", true, "/srv/mgx"},
      {"override keeps its spaces", "  /srv/mgx  ", "/stored", false, "  /srv/mgx  "},
      {"blank override counts as unset", "   ", "/stored", true, "/stored"},
      {"empty override counts as unset", "", std::nullopt, false, "@launcher"},
      {"override of white space kinds counts as unset", "\t\n ", std::nullopt, true, "@per-user"},
      {"non-UTF-8 override counts as unset", "/srv/\xff\xfe", std::nullopt, false, "@launcher"},
      {"stored folder is trimmed", std::nullopt, "  /data/client \t", true, "/data/client"},
      {"blank stored folder falls through", std::nullopt, "  ", true, "@per-user"},
      {"per-user client beats launcher folder", std::nullopt, "", true, "@per-user"},
      {"no client anywhere: launcher folder", std::nullopt, std::nullopt, false, "@launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedEnv inner;
    ClientPlaces p{inner.data_home(), launcher};
    if (c.env_value) setenv("MGX_CLIENT_DIR", c.env_value->c_str(), 1);
    if (c.stored) store_client_dir(*c.stored);
    fs::path pu = inner.data_home() / "Marrowgate" / "client";
    if (c.per_user_client) put_client(pu);
    // A client beside the launcher must never change the answer.
    put_client(launcher / "client");
    fs::path want = c.expected == "@per-user"   ? pu
                    : c.expected == "@launcher" ? launcher / "client"
                                                : fs::path(c.expected);
    EXPECT_EQ(client::resolve_client_dir(p), want);
    fs::remove_all(launcher);
  }
}

TEST_F(ClientDirTest, ReadsTheSettingsFileAnewOnEveryCall) {
  store_client_dir("/first");
  EXPECT_EQ(client::resolve_client_dir(places), fs::path("/first"));
  store_client_dir("/second");
  EXPECT_EQ(client::resolve_client_dir(places), fs::path("/second"));
  // A settings file that cannot be read gives the defaults, so the stored folder no longer counts.
  write_text(env.app_dir() / "settings.json", "{\"client_dir\": 5}");
  EXPECT_EQ(client::resolve_client_dir(places), launcher / "client");
}

TEST_F(ClientDirTest, PerUserClientMustBeAFile) {
  fs::create_directories(per_user() / "Marrowgate.exe");
  EXPECT_EQ(client::resolve_client_dir(places), launcher / "client");

  fs::remove_all(per_user());
  fs::create_directories(per_user());
  fs::create_symlink(env.root() / "missing.exe", per_user() / "Marrowgate.exe");
  EXPECT_EQ(client::resolve_client_dir(places), launcher / "client") << "a dangling link is no file";

  put_client(env.root() / "real");
  fs::remove(per_user() / "Marrowgate.exe");
  fs::create_symlink(env.root() / "real" / "Marrowgate.exe", per_user() / "Marrowgate.exe");
  EXPECT_EQ(client::resolve_client_dir(places), per_user()) << "a link to a file is followed";
}

TEST_F(ClientDirTest, UnknownPlacesFallBack) {
  // No launcher folder: the per-user folder, whether or not it exists.
  EXPECT_EQ(client::resolve_client_dir(ClientPlaces{env.data_home(), std::nullopt}), per_user());

  // No Local AppData: "." stands in for it, both for the test and for the answer.
  TempDir cwd;
  InFolder in(cwd.path());
  ClientPlaces no_local{std::nullopt, launcher};
  EXPECT_EQ(client::resolve_client_dir(no_local), launcher / "client");
  put_client(cwd.path() / "Marrowgate" / "client");
  EXPECT_EQ(client::resolve_client_dir(no_local), fs::path(".") / "Marrowgate" / "client");
  EXPECT_EQ(client::resolve_client_dir(ClientPlaces{}), fs::path(".") / "Marrowgate" / "client");
}

TEST_F(ClientDirTest, SystemPlacesComeFromTheDataHomeAndTheRunningExecutable) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(client::resolve_client_dir(), exe->parent_path() / "client");
  put_client(per_user());
  EXPECT_EQ(client::resolve_client_dir(), per_user());
  EXPECT_EQ(client::find_client_exe(""), per_user() / "Marrowgate.exe");
}

TEST_F(ClientDirTest, FindClientExeRules) {
  // Files placed by each case, relative to the fixture's roots.
  fs::path outside = env.root() / "elsewhere" / "Marrowgate.exe";
  fs::path fivem = env.root() / "elsewhere" / "FiveM.exe";
  struct Case {
    const char* name;
    std::optional<std::string> env_value;
    std::string client_path;
    std::vector<fs::path> files;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"client in the resolved folder", std::nullopt, outside.string(), {per_user() / "Marrowgate.exe", outside},
       per_user() / "Marrowgate.exe"},
      {"usable stored path outside the folder, unchanged", std::nullopt, outside.string(), {outside}, outside},
      {"stored path in other letter case of fivem.exe is refused", std::nullopt, fivem.string(),
       {fivem, launcher / "Marrowgate.exe"}, launcher / "Marrowgate.exe"},
      {"missing stored path falls to the candidates", std::nullopt, outside.string(), {launcher / "Marrowgate.exe"},
       launcher / "Marrowgate.exe"},
      {"stored path with spaces names no file", std::nullopt, " " + outside.string(), {outside}, std::nullopt},
      {"override folder holds the client", (env.root() / "ovr").string(), outside.string(),
       {env.root() / "ovr" / "Marrowgate.exe", outside}, env.root() / "ovr" / "Marrowgate.exe"},
      {"override folder without client: nothing else counts", (env.root() / "ovr").string(), outside.string(),
       {outside, launcher / "Marrowgate.exe", per_user() / "Marrowgate.exe"}, std::nullopt},
      {"blank override resolves as unset", "   ", outside.string(), {per_user() / "Marrowgate.exe", outside},
       per_user() / "Marrowgate.exe"},
      {"blank override still pins the client", "   ", outside.string(), {outside, launcher / "Marrowgate.exe"},
       std::nullopt},
      {"empty override still pins the client", "", "", {launcher / "Marrowgate.exe"}, std::nullopt},
      {"non-UTF-8 override counts as unset", "\xff", outside.string(), {outside}, outside},
      {"nothing anywhere", std::nullopt, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env.root() / "elsewhere");
    fs::remove_all(env.root() / "ovr");
    fs::remove_all(launcher);
    fs::remove_all(env.data_home() / "Marrowgate");
    if (c.env_value)
      setenv("MGX_CLIENT_DIR", c.env_value->c_str(), 1);
    else
      unsetenv("MGX_CLIENT_DIR");
    for (const auto& f : c.files) write_text(f, "x");
    EXPECT_EQ(client::find_client_exe(c.client_path, places), c.expected);
  }
  unsetenv("MGX_CLIENT_DIR");
}

TEST_F(ClientDirTest, FindClientExeRejectsAStoredFolder) {
  fs::create_directories(env.root() / "dir.exe");
  EXPECT_EQ(client::find_client_exe((env.root() / "dir.exe").string(), places), std::nullopt);
}

TEST_F(ClientDirTest, CandidatePlacesInOrder) {
  fs::path c1 = launcher / "client" / "Marrowgate.exe";
  fs::path c2 = launcher / "Marrowgate.exe";
  fs::path c3 = per_user() / "Marrowgate.exe";
  struct Case {
    std::vector<fs::path> files;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {{c1, c2, c3}, c1}, {{c2, c3}, c2}, {{c3}, c3}, {{c1, c3}, c1}, {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(launcher);
    fs::remove_all(env.data_home() / "Marrowgate");
    for (const auto& f : c.files) write_text(f, "x");
    EXPECT_EQ(client::find_candidate_client_exe(places), c.expected) << c.files.size() << " files";
  }
  // A folder of the client's name is no candidate.
  fs::remove_all(launcher);
  fs::remove_all(env.data_home() / "Marrowgate");
  fs::create_directories(c1);
  write_text(c3, "x");
  EXPECT_EQ(client::find_candidate_client_exe(places), c3);
}

TEST_F(ClientDirTest, CandidatesLeaveOutUnknownPlaces) {
  write_text(launcher / "Marrowgate.exe", "x");
  write_text(per_user() / "Marrowgate.exe", "x");
  EXPECT_EQ(client::find_candidate_client_exe(ClientPlaces{env.data_home(), std::nullopt}),
            per_user() / "Marrowgate.exe");
  // Without Local AppData there is no "." stand-in among the candidates.
  TempDir cwd;
  InFolder in(cwd.path());
  write_text(cwd.path() / "Marrowgate" / "client" / "Marrowgate.exe", "x");
  EXPECT_EQ(client::find_candidate_client_exe(ClientPlaces{}), std::nullopt);
  EXPECT_EQ(client::find_candidate_client_exe(ClientPlaces{std::nullopt, launcher}), launcher / "Marrowgate.exe");
}

TEST_F(ClientDirTest, InstalledVersionMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none = no marker file
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain", "1.4.2", "1.4.2"},
      {"carriage return and line feed", "1.4.2\r\n", "1.4.2"},
      {"spaces around", " \t1.4.2 \n", "1.4.2"},
      {"inner spaces kept", "1.4 beta", "1.4 beta"},
      {"empty file is the empty text", "", ""},
      {"blank file is the empty text", " \n", ""},
      {"UTF-8 text", "v\xc3\xa9", "v\xc3\xa9"},
      {"not UTF-8", "1.4\xff", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) write_text(dir.path() / ".mgxversion", *c.content);
    EXPECT_EQ(client::installed_version(dir.path()), c.expected);
  }
  TempDir dir;
  fs::create_directories(dir.path() / ".mgxversion");
  EXPECT_EQ(client::installed_version(dir.path()), std::nullopt) << "a folder in the marker's place";
  EXPECT_EQ(client::installed_version(dir.path() / "missing"), std::nullopt);
}

TEST_F(ClientDirTest, CheckFolderWritableCreatesAndLeavesNothing) {
  fs::path target = env.root() / "a" / "b" / "client";
  ASSERT_TRUE(client::check_folder_writable(target));
  ASSERT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));

  // An earlier probe left behind is overwritten and removed; other files stay.
  write_text(target / ".mgxwrite", "stale content");
  write_text(target / "keep.txt", "keep");
  ASSERT_TRUE(client::check_folder_writable(target));
  EXPECT_FALSE(fs::exists(target / ".mgxwrite"));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST_F(ClientDirTest, CheckFolderWritableNeverWritesThroughALinkAtTheProbe) {
  fs::path target = env.root() / "chosen";
  fs::create_directories(target);
  fs::path precious = env.root() / "precious.txt";
  write_text(precious, "must stay whole");
  fs::path unborn = env.root() / "unborn.txt";
  for (const fs::path& pointed : {precious, unborn}) {
    fs::create_symlink(pointed, target / ".mgxwrite");
    ASSERT_TRUE(client::check_folder_writable(target)) << pointed;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / ".mgxwrite"))) << pointed;
  }
  EXPECT_EQ(testsupport::read_text(precious), "must stay whole");
  EXPECT_FALSE(fs::exists(unborn));
}

TEST_F(ClientDirTest, CheckFolderWritableErrors) {
  write_text(env.root() / "plain-file", "x");
  auto under_file = client::check_folder_writable(env.root() / "plain-file" / "client");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "folder_error: Not a directory (os error 20)");

  fs::create_directories(env.root() / "probe-is-dir" / ".mgxwrite");
  auto probe_dir = client::check_folder_writable(env.root() / "probe-is-dir");
  ASSERT_FALSE(probe_dir);
  EXPECT_EQ(probe_dir.error(), "folder_error: Is a directory (os error 21)");
}

TEST_F(ClientDirTest, CheckFolderWritableAccessDenied) {
  fs::path locked = env.root() / "locked";
  fs::create_directories(locked);
  fs::permissions(env.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root may write anywhere, so the attempt runs in a child that has become an ordinary user.
  auto attempt = [](const fs::path& folder) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(2);
    auto r = client::check_folder_writable(folder);
    std::fprintf(stderr, "%s\n", r ? "ok" : r.error().c_str());
    std::_Exit(r ? 0 : 1);
  };
  EXPECT_EXIT(attempt(locked), ::testing::ExitedWithCode(1), "^folder_error: Permission denied \\(os error 13\\)\n$");
  EXPECT_EXIT(attempt(locked / "sub"), ::testing::ExitedWithCode(1),
              "^folder_error: Permission denied \\(os error 13\\)\n$");
  EXPECT_TRUE(fs::is_empty(locked));
}

}  // namespace
