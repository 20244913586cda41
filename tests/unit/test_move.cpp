// ctest-lock: game-processes
// The move refuses to run while a client or game process lives anywhere on the machine, so these
// tests run while no other test starts such processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "client/move.hpp"
#include "common/json.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "launcher/test_switches.hpp"
#include "platform/processes.hpp"
#include "support/async.hpp"
#include "support/client_tree.hpp"
#include "support/helper_process.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::IsolatedEnv;
using testsupport::read_text;
using testsupport::read_text_or_empty;
using testsupport::ShmDir;
using testsupport::snapshot;
using testsupport::write_text;

namespace {

// Moves the client folder of "settings.json" to MGX_T_DEST in a process whose files may not grow
// beyond MGX_T_FSIZE bytes: a "settings.json" larger than that cannot be rewritten, while the
// client's own smaller files still copy. With MGX_T_BLOCK_BACK, a file appears where the client
// folder was as soon as it has been renamed away, so that it cannot be renamed back. Writes to
// MGX_T_RESULT, a line each: the reply ("ok TEXT" or "error TEXT"), the `client_dir` then held in
// memory, and the number of "move_done" events.
testsupport::Helper capped_mover("capped-mover", [] {
  const rlim_t cap = std::strtoull(std::getenv("MGX_T_FSIZE"), nullptr, 10);
  rlimit limit{cap, cap};
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  auto recording = std::make_shared<testsupport::RecordingApp>();
  recording->state().settings = core::load_settings();
  const fs::path old_dir = recording->state().settings.client_dir;
  const bool block_back = std::getenv("MGX_T_BLOCK_BACK") != nullptr;
  client::MoveOptions options = client::default_move_options();
  options.checkpoint = [&](std::string_view at, std::uint64_t) {
    if (!block_back || at != "renamed") return;
    fs::create_directories(old_dir);
    write_text(old_dir / "planted", "in the way");
  };
  common::Runtime rt{1, 1};
  auto r = testsupport::run_task(rt, client::move_client_dir(recording, std::getenv("MGX_T_DEST"), options));
  int done = 0;
  for (const auto& [event, payload] : recording->events())
    if (event == "client-progress" && payload.find("\"move_done\"") != std::string::npos) ++done;
  write_text(std::getenv("MGX_T_RESULT"), (r ? "ok " + *r : "error " + r.error()) + "\n" +
                                             recording->state().settings.client_dir + "\n" + std::to_string(done) + "\n");
  return 0;
});

struct Move : ::testing::Test {
  IsolatedEnv env;
  common::Runtime rt{2, 2};
  std::shared_ptr<testsupport::RecordingApp> recording = std::make_shared<testsupport::RecordingApp>();
  core::AppHandle app = recording;
  fs::path disk = env.root() / "disk";

  // Makes `dir` the client folder in "settings.json" and in memory.
  void use_client_dir(const fs::path& dir) {
    core::Settings s = core::default_settings();
    s.client_dir = dir.string();
    ASSERT_TRUE(core::write_settings(s));
    recording->state().settings = s;
  }

  // An installed client: the executable (runnable), a few files, a sub-folder.
  fs::path install(const fs::path& dir) {
    fs::create_directories(dir / "data" / "deep");
    write_text(dir / "Marrowgate.exe", "MZ the client");
    fs::permissions(dir / "Marrowgate.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_text(dir / "data" / "a.bin", std::string(70000, 'a'));
    write_text(dir / "data" / "deep" / "b.txt", "bee");
    return dir;
  }

  Result<std::string> move(const std::string& dest, client::MoveOptions options = client::default_move_options()) {
    return testsupport::run_task(rt, client::move_client_dir(app, dest, std::move(options)));
  }

  core::Settings stored() { return core::parse_settings(read_text(env.app_dir() / "settings.json")).value(); }
  std::string log() { return read_text_or_empty(env.app_dir() / "launcher.log"); }

  // The "client-progress" payloads, in order.
  std::vector<common::json::Value> progress() {
    std::vector<common::json::Value> out;
    for (const auto& [event, payload] : recording->events())
      if (event == "client-progress") out.push_back(common::json::parse_strict(payload).value());
    return out;
  }
};

TEST_F(Move, FolderRulesAreExactPathText) {
  const fs::path old_dir = install(disk / "games" / "Client");
  fs::create_directories(disk / "alias-parent");
  fs::create_symlink(disk / "games", disk / "alias-parent" / "games");
  fs::create_directories(disk / "busy" / "empty-sub");
  struct Case {
    std::string dest;
    std::string expected;  // the reply or the error text
    bool ok;
  };
  const std::string old_text = old_dir.string();
  const std::vector<Case> cases = {
      {old_text + "/", old_text + "/", true},           // the same folder: answered at once
      {"  " + old_text + "//\t", old_text + "//", true},
      {old_text + "/sub", "folder_error: the new folder is inside the old one", false},
      {(disk / "games").string(), "folder_error: the new folder is inside the old one", false},
      {(disk / "alias-parent" / "games" / "Client" / "sub").string(), "folder_error: the new folder is inside the old one", false},
      {"games/Client", "folder_error: not an absolute path", false},
      {"", "folder_error: not an absolute path", false},
      {(disk / "busy").string(), "folder_not_empty", false},
  };
  for (const auto& c : cases) {
    use_client_dir(old_dir);
    const std::string before = read_text(env.app_dir() / "settings.json");
    auto r = move(c.dest);
    if (c.ok)
      EXPECT_EQ(r, Result<std::string>(c.expected)) << c.dest;
    else
      EXPECT_EQ(r, Result<std::string>(fail(c.expected))) << c.dest;
    EXPECT_EQ(read_text(env.app_dir() / "settings.json"), before) << c.dest;
    EXPECT_TRUE(fs::exists(old_dir / "Marrowgate.exe")) << c.dest;
  }
  EXPECT_TRUE(recording->events().empty());
  EXPECT_FALSE(fs::exists(old_dir / "sub"));
}

TEST_F(Move, FoldersThatDifferOnlyInLetterCaseOrNameEndAreTwoFolders) {
  for (const char* other : {"client", "Client2"}) {
    const fs::path old_dir = install(disk / other / "games" / "Client");
    use_client_dir(old_dir);
    const fs::path dest = disk / other / "games" / other;
    ASSERT_EQ(move(dest.string()), Result<std::string>(dest.string())) << other;
    EXPECT_TRUE(fs::exists(dest / "Marrowgate.exe")) << other;
    EXPECT_FALSE(fs::exists(old_dir)) << other;
  }
}

TEST_F(Move, NotInstalledOnlyRecordsAWritableFolder) {
  const fs::path old_dir = disk / "empty-client";
  fs::create_directories(old_dir);
  write_text(old_dir / "keep.txt", "not a client");
  use_client_dir(old_dir);
  const fs::path dest = disk / "new" / "place";

  ASSERT_EQ(move(" " + dest.string() + " "), Result<std::string>(dest.string()));
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest));  // the probe came and went
  EXPECT_EQ(stored().client_dir, dest.string());
  EXPECT_EQ(stored().client_path, (dest / "Marrowgate.exe").string());
  EXPECT_EQ(recording->state().settings.client_dir, dest.string());
  EXPECT_TRUE(recording->events().empty());
  EXPECT_EQ(log(), "");
  EXPECT_EQ(read_text(old_dir / "keep.txt"), "not a client");
}

TEST_F(Move, WithinOneVolumeTheFolderIsRenamed) {
  const fs::path old_dir = install(disk / "old");
  use_client_dir(old_dir);
  const auto before = snapshot(old_dir);
  const fs::path dest = disk / "elsewhere" / "client";
  fs::create_directories(dest);  // empty: it makes way for the rename

  ASSERT_EQ(move(dest.string()), Result<std::string>(dest.string()));
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(snapshot(dest), before);
  EXPECT_EQ(stored().client_dir, dest.string());
  auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], common::json::parse_strict(R"({"phase":"move_done","done":1,"total":1,"speed":0,"eta":0})").value());
  EXPECT_NE(log().find("move_client: " + old_dir.string() + " -> " + dest.string()), std::string::npos);
  EXPECT_NE(log().find("move_client: renamed (same disk)"), std::string::npos);
}

TEST_F(Move, AcrossVolumesTheTreeIsCopiedAndTheOldFolderRemoved) {
  ShmDir shm;
  ASSERT_FALSE(testsupport::same_volume(env.root(), shm.path()));
  const fs::path old_dir = install(disk / "old");
  fs::create_directories(old_dir / "cache" / "empty");
  const std::string partial = "cache_0123456789abcdef.mgxpart";
  write_text(old_dir / "cache" / partial, std::string(5000, 'p'));
  use_client_dir(old_dir);
  auto expected = snapshot(old_dir);
  expected.erase("cache/" + partial);
  const fs::path dest = shm.path() / "games" / "client";

  ASSERT_EQ(move(dest.string()), Result<std::string>(dest.string()));
  EXPECT_EQ(snapshot(dest), expected);  // modes (the runnable client) and empty folders included
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(stored().client_dir, dest.string());
  EXPECT_EQ(stored().client_path, (dest / "Marrowgate.exe").string());

  const std::uint64_t total = 13 + 70000 + 3;
  auto events = progress();
  ASSERT_GE(events.size(), 3u);
  // The first file always reports; the last "move" is the total with speed 0; then "move_done".
  EXPECT_EQ(events[0]["phase"], "move");
  EXPECT_LT(events[0]["done"].get<std::uint64_t>(), total);
  EXPECT_EQ(events[0]["total"], total);
  EXPECT_EQ(events[events.size() - 2],
            common::json::parse_strict(R"({"phase":"move","done":70016,"total":70016,"speed":0,"eta":0})").value());
  EXPECT_EQ(events.back()["phase"], "move_done");
  EXPECT_NE(log().find("move_client: copied + old removed"), std::string::npos);
}

TEST_F(Move, LinksInsideTheClientAreCopiedAsLinksAndNeverFollowed) {
  ShmDir shm;
  const fs::path outside = disk / "outside";
  fs::create_directories(outside / "folder");
  write_text(outside / "secret.txt", "outside file");
  write_text(outside / "folder" / "big.bin", std::string(100000, 'o'));
  const auto outside_before = snapshot(outside);

  const fs::path old_dir = install(disk / "old");
  fs::create_symlink("data/a.bin", old_dir / "to-file");
  fs::create_symlink("data", old_dir / "to-folder");
  fs::create_symlink("nowhere/at/all", old_dir / "dangling");
  fs::create_symlink(outside / "secret.txt", old_dir / "to-outside-file");
  fs::create_symlink(outside / "folder", old_dir / "to-outside-folder");
  fs::create_symlink("..", old_dir / "data" / "loop");
  fs::create_symlink("self", old_dir / "self");
  use_client_dir(old_dir);
  const auto before = snapshot(old_dir);
  const fs::path dest = shm.path() / "client";

  ASSERT_EQ(move(dest.string()), Result<std::string>(dest.string()));
  EXPECT_EQ(snapshot(dest), before);
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_FALSE(fs::exists(old_dir));
  // Nothing behind a link was counted: the total is the files' bytes and the links' own texts.
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t links = std::string("data/a.bin").size() + 4 + 14 + (outside / "secret.txt").string().size() +
                        (outside / "folder").string().size() + 2 + 4;
  EXPECT_EQ(events[events.size() - 2]["total"], 13 + 70000 + 3 + links);
}

TEST_F(Move, AClientFolderThatIsALinkIsCopiedFromBehindItAndOnlyTheLinkGoes) {
  ShmDir shm;
  const fs::path real = install(disk / "real-client");
  const auto before = snapshot(real);
  const fs::path link = disk / "client-link";
  fs::create_symlink(real, link);
  use_client_dir(link);
  const fs::path dest = disk / "moved";  // the same volume, yet a link is never renamed

  ASSERT_EQ(move(dest.string()), Result<std::string>(dest.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(snapshot(real), before);
  EXPECT_EQ(snapshot(dest), before);
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(progress().back()["phase"], "move_done");
}

TEST_F(Move, TooLittleSpaceIsRefusedBeforeAnythingIsWritten) {
  ShmDir shm;
  const fs::path old_dir = disk / "old";
  fs::create_directories(old_dir);
  write_text(old_dir / "Marrowgate.exe", "");
  use_client_dir(old_dir);
  client::MoveOptions options;
  std::vector<fs::path> asked;
  options.free_space = [&asked](const fs::path& p) -> std::optional<std::uint64_t> {
    asked.push_back(p);
    return (512ull << 20) - 1;
  };
  const fs::path dest = shm.path() / "client";

  EXPECT_EQ(move(dest.string(), options), Result<std::string>(fail("disk_full: 1")));
  EXPECT_EQ(asked, std::vector<fs::path>{dest});
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(old_dir / "Marrowgate.exe"));
  EXPECT_EQ(stored().client_dir, old_dir.string());

  // Space that cannot be told skips the check.
  options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  EXPECT_EQ(move(dest.string(), options), Result<std::string>(dest.string()));
}

TEST_F(Move, ACopyThatFailsMidwayLeavesTheOldFolderAndRemovesTheNewOne) {
  ShmDir shm;
  const fs::path old_dir = install(disk / "old");
  // A pipe cannot be copied as a file; opening it must not wait for a writer either.
  ASSERT_EQ(::mkfifo((old_dir / "data" / "zz-pipe").c_str(), 0600), 0);
  use_client_dir(old_dir);
  const auto before = snapshot(old_dir);
  const fs::path dest = shm.path() / "client";

  auto r = move(dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "move_failed: data/zz-pipe: not a regular file");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(snapshot(old_dir), before);
  EXPECT_EQ(stored().client_dir, old_dir.string());
  for (const auto& e : progress()) EXPECT_NE(e["phase"], "move_done");
}

// A settings write that fails must not leave the client in a folder "settings.json" does not name:
// after a rename the folder goes back; after a copy both folders stay.
TEST_F(Move, ASettingsWriteThatFailsLeavesAClientWhereTheSettingsPoint) {
  ShmDir shm;
  struct Case {
    const char* name;
    bool other_volume;
    bool block_back;
  };
  const std::vector<Case> cases = {
      {"renamed, then renamed back", false, false},
      {"renamed, and renaming back fails", false, true},
      {"copied to another volume", true, false},
  };
  const std::string too_large = "File too large (os error 27)";
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old_dir = install(disk / std::to_string(row) / "old");
    const fs::path dest = (c.other_volume ? shm.path() : disk) / std::to_string(row) / "client";
    const fs::path result = env.root() / ("result-" + std::to_string(row++));
    core::Settings s = core::default_settings();
    s.client_dir = old_dir.string();
    s.extra_args = std::string(100000, 'x');  // beyond the helper's file size limit
    ASSERT_TRUE(core::write_settings(s));
    const std::string settings_before = read_text(env.app_dir() / "settings.json");
    const auto before = snapshot(old_dir);
    fs::remove(env.app_dir() / "launcher.log");

    std::vector<std::pair<std::string, std::string>> vars = {
        {"MGX_T_FSIZE", "80000"}, {"MGX_T_DEST", dest.string()}, {"MGX_T_RESULT", result.string()}};
    if (c.block_back) vars.emplace_back("MGX_T_BLOCK_BACK", "1");
    auto child = testsupport::start_helper("capped-mover", vars);
    auto code = child.wait();
    ASSERT_TRUE(code && *code == 0);
    const std::string lines = read_text(result);
    const auto first = lines.find('\n'), second = lines.find('\n', first + 1);
    const std::string reply = lines.substr(0, first);
    const std::string held_dir = lines.substr(first + 1, second - first - 1);
    const std::string done_events = lines.substr(second + 1);

    EXPECT_EQ(read_text(env.app_dir() / "settings.json"), settings_before);
    EXPECT_EQ(done_events, "0\n");
    if (c.other_volume) {
      EXPECT_EQ(reply, "error " + too_large);
      EXPECT_EQ(snapshot(old_dir), before);
      EXPECT_EQ(snapshot(dest), before);
      EXPECT_EQ(held_dir, dest.string());
    } else if (!c.block_back) {
      EXPECT_EQ(reply, "error " + too_large);
      ASSERT_TRUE(fs::is_directory(old_dir)) << "the client did not come back";
      EXPECT_EQ(snapshot(old_dir), before);
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(held_dir, old_dir.string());
      EXPECT_NE(log().find("move_client: settings not written (" + too_large + "), folder renamed back\n"),
                std::string::npos)
          << log();
    } else {
      EXPECT_EQ(reply, "error " + too_large + "; the client is now in " + dest.string() +
                           " (renaming it back failed: Directory not empty (os error 39))");
      EXPECT_EQ(snapshot(dest), before);
      EXPECT_EQ(held_dir, dest.string());
      EXPECT_NE(log().find("move_client: settings not written (" + too_large +
                           "), renaming back failed (Directory not empty (os error 39)): the client is in " +
                           dest.string() + "\n"),
                std::string::npos)
          << log();
    }
  }
}

// MGX_CLIENT_DIR would go on naming the old folder after a move, and nothing would find the client.
TEST_F(Move, NothingMovesWhileTheOverrideNamesTheClientFolder) {
  const std::string refused = "folder_error: the client folder is fixed by MGX_CLIENT_DIR";
  struct Case {
    const char* name;
    bool installed;
  };
  for (const auto& c : {Case{"installed", true}, Case{"not installed", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path old_dir = disk / c.name / "client";
    if (c.installed)
      install(old_dir);
    else
      fs::create_directories(old_dir);
    use_client_dir(disk / "stored");
    const std::string settings_before = read_text(env.app_dir() / "settings.json");
    const auto before = snapshot(old_dir);
    testsupport::ScopedEnv fixed("MGX_CLIENT_DIR", old_dir.string());
    const fs::path dest = disk / c.name / "moved";

    EXPECT_EQ(move(dest.string()), Result<std::string>(fail(refused)));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(snapshot(old_dir), before);
    EXPECT_EQ(read_text(env.app_dir() / "settings.json"), settings_before);
    EXPECT_EQ(recording->state().settings.client_dir, (disk / "stored").string());
  }
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(recording->events().empty());

  // A blank override names no folder: the settings decide, and the move goes ahead.
  const fs::path old_dir = install(disk / "blank" / "client");
  use_client_dir(old_dir);
  testsupport::ScopedEnv blank("MGX_CLIENT_DIR", "   ");
  EXPECT_EQ(move((disk / "blank" / "moved").string()), Result<std::string>((disk / "blank" / "moved").string()));
  EXPECT_TRUE(fs::exists(disk / "blank" / "moved" / "Marrowgate.exe"));
}

// The log names the folders as the settings and the page gave them, a trailing "/" included.
TEST_F(Move, TheFirstLogLineNamesBothFoldersAsGiven) {
  const fs::path old_dir = install(disk / "old");
  core::Settings s = core::default_settings();
  s.client_dir = old_dir.string() + "/";
  ASSERT_TRUE(core::write_settings(s));
  recording->state().settings = s;
  const std::string dest = (disk / "new").string() + "/";

  ASSERT_EQ(move(" " + dest), Result<std::string>(dest));
  EXPECT_NE(log().find("move_client: " + old_dir.string() + "/ -> " + dest + "\n"), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(disk / "new" / "Marrowgate.exe"));
}

TEST_F(Move, NothingMovesWhileTheClientRuns) {
  const fs::path old_dir = install(disk / "old");
  use_client_dir(old_dir);
  const fs::path exe = env.root() / "Marrowgate_b2699.exe";
  fs::copy_file("/bin/sleep", exe);
  auto child = platform::spawn({exe, {"30"}, std::nullopt, {}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testsupport::eventually([&] { return platform::process_image_name(child->pid()) == "Marrowgate_b2699.exe"; }));

  EXPECT_EQ(move((disk / "new").string()), Result<std::string>(fail("move_game_running")));
  (void)child->kill();
  (void)child->wait();
  EXPECT_FALSE(fs::exists(disk / "new"));
  EXPECT_TRUE(fs::exists(old_dir / "Marrowgate.exe"));
}

TEST_F(Move, TheMoveTestLogsItsOutcomeAndEndsTheProgram) {
  const fs::path old_dir = install(disk / "old");
  use_client_dir(old_dir);
  fs::create_directories(disk / "full" / "thing");
  testsupport::run_task(rt, client::move_test_task(app, (disk / "full").string()));
  EXPECT_EQ(recording->exit_code(), 0);
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(move-test: Err\("folder_not_empty"\) in \d+\.\ds\n)"))) << log();

  // A reply is quoted with its backslashes and quotes escaped.
  const fs::path odd = disk / "we\"ird\\name";
  testsupport::run_task(rt, client::move_test_task(app, odd.string()));
  const std::string quoted = std::regex_replace(odd.string(), std::regex(R"((["\\]))"), R"(\$1)");
  EXPECT_NE(log().find("move-test: Ok(\"" + quoted + "\") in "), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(odd / "Marrowgate.exe"));
}

// The start-up switch: the window is hidden and emptied first, the move runs once on the shared
// runtime, and the program is asked to end.
TEST_F(Move, TheMoveSwitchHidesTheWindowMovesOnceAndEnds) {
  const fs::path old_dir = install(disk / "old");
  use_client_dir(old_dir);
  recording->set_windows({"main"});
  const fs::path dest = disk / "moved";
  const auto switches = launcher::scan_test_switches({"/usr/bin/marrowgate", "--move-test", dest.string()});
  ASSERT_EQ(switches.move_destination, dest.string());
  launcher::start_test_switches(app, switches);

  ASSERT_TRUE(testsupport::eventually([&] { return recording->exit_code() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(recording->window_ops(), (std::vector<std::string>{"hide main", "navigate main about:blank"}));
  EXPECT_TRUE(fs::exists(dest / "Marrowgate.exe"));
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(stored().client_dir, dest.string());
  EXPECT_NE(log().find("move-test: Ok(\"" + dest.string() + "\") in "), std::string::npos) << log();
}

TEST(MoveSwitch, TheDestinationIsTheArgumentAfterTheFirstSwitch) {
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{"--move-test"}, std::nullopt},  // last: nothing to move to
      {{"--move-test", "/games/A", "--move-test", "/games/B"}, "/games/A"},
      {{"--move-test", " /games/with space "}, " /games/with space "},  // the move trims, not the scan
      {{"--MOVE-TEST", "/x", "--move-test=/y"}, std::nullopt},
      {{"--move-test", "\xff", "/games/C"}, "/games/C"},  // not text: passed over
  };
  for (const auto& [rest, want] : cases) {
    std::vector<std::string> args = {"/usr/bin/marrowgate"};
    args.insert(args.end(), rest.begin(), rest.end());
    EXPECT_EQ(launcher::scan_test_switches(args).move_destination, want) << testing::PrintToString(rest);
  }
}

}  // namespace
