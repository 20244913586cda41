#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/test_switches.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ScanCase {
  std::vector<std::string> args;  // after the program's path
  std::optional<std::string> guard;
  std::optional<std::string> overlay;
};

TEST(TestSwitches, ScannedAsWholeExactArgumentsFirstOneCounting) {
  const std::vector<ScanCase> cases = {
      {{}, std::nullopt, std::nullopt},
      {{"--guard-test", "Notepad.EXE"}, "notepad.exe", std::nullopt},
      {{"--guard-test", "Ğame.EXE"}, "Ğame.exe", std::nullopt},  // only ASCII letters change
      {{"--guard-test"}, std::nullopt, std::nullopt},            // last: no name, no guard
      {{"--guard-test", ""}, "", std::nullopt},
      {{"--guard-test", "first.exe", "--guard-test", "second.exe"}, "first.exe", std::nullopt},
      {{"--guard-test", "--overlay-test"}, "--overlay-test", "ka"},  // a value is whatever follows
      {{"--overlay-test"}, std::nullopt, "ka"},
      {{"--overlay-test", "en"}, std::nullopt, "en"},
      {{"--overlay-test", "xx-Weird value"}, std::nullopt, "xx-Weird value"},
      {{"--overlay-test", "en", "--overlay-test", "de"}, std::nullopt, "en"},
      {{"--Overlay-Test", "en", "--overlay-test=en", "--GUARD-TEST", "x", "--guard-test=x"}, std::nullopt, std::nullopt},
      {{"x", "--overlay-test", "en", "--guard-test", "G.exe"}, "g.exe", "en"},
      {{"--guard-test", "\xff\xfe", "game.exe"}, "game.exe", std::nullopt},  // not text: passed over
      {{"--automation", "--overlay-test", "\xc3"}, std::nullopt, "ka"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"/usr/bin/marrowgate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const auto s = launcher::scan_test_switches(args);
    EXPECT_EQ(s.guard_name, c.guard);
    EXPECT_EQ(s.overlay_lang, c.overlay);
  }
  // The program's own path is never a switch.
  EXPECT_FALSE(launcher::scan_test_switches({"--overlay-test"}).overlay_lang.has_value());
}

TEST(OverlayTest, WritesTheCannedLogOneLineMoreEachStepInAFreshFolder) {
  testsupport::IsolatedEnv env;
  const fs::path folder = launcher::overlay_test_folder();
  EXPECT_EQ(folder, env.tmp() / "mgx-overlay-test");
  fs::create_directories(folder / "left-over");
  testsupport::write_text(folder / "CitizenFX_log_earlier.log", "from an earlier run");

  auto app = std::make_shared<testsupport::RecordingApp>();
  std::optional<fs::path> follower_folder;
  std::string follower_lang;
  bool folder_was_empty = false;
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    launcher::overlay_test_thread(app, "en", {50ms, 40ms, {}},
                                  [&](core::AppHandle, fs::path f, std::string lang) {
                                    follower_folder = f;
                                    follower_lang = lang;
                                    folder_was_empty = fs::is_directory(f) && fs::is_empty(f);
                                  });
    done = true;
  });
  // Watch the file grow, as the follower would.
  const fs::path log = folder / "CitizenFX_log_test.log";
  while (!done) {
    std::string now = testsupport::read_text_or_empty(log);
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    std::this_thread::sleep_for(2ms);
  }
  writer.join();

  ASSERT_TRUE(follower_folder.has_value());
  EXPECT_EQ(*follower_folder, folder);
  EXPECT_EQ(follower_lang, "en");
  EXPECT_TRUE(folder_was_empty) << "the earlier run's folder is removed first";
  std::string whole;
  for (auto line : launcher::overlay_test_log) whole += std::string(line) + "\n";
  EXPECT_EQ(testsupport::read_text(log), whole);
  // Every look saw a whole number of lines, each time a prefix of the canned log.
  for (const auto& s : seen) {
    EXPECT_TRUE(whole.starts_with(s)) << s;
    EXPECT_TRUE(s.empty() || s.ends_with('\n')) << s;
  }
  EXPECT_GE(seen.size(), 4u);
  EXPECT_EQ(launcher::overlay_test_log.front(), "OnConnectionProgress: Requesting server variables...");
  EXPECT_EQ(launcher::overlay_test_log.back(), "LoadScreenFuncs::OnEnd: Instrumented function");
}

TEST(OverlayTest, ATemporaryFolderThatDoesNotExistIsCreated) {
  testsupport::IsolatedEnv env;
  const fs::path tmp = env.root() / "no" / "such" / "tmp";
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  auto app = std::make_shared<testsupport::RecordingApp>();
  bool started = false;
  launcher::overlay_test_thread(app, "ka", {1ms, 1ms, {}}, [&](core::AppHandle, fs::path f, std::string) {
    started = f == tmp / "mgx-overlay-test";
  });
  EXPECT_TRUE(started);
  EXPECT_TRUE(fs::exists(tmp / "mgx-overlay-test" / "CitizenFX_log_test.log"));
}

struct PlantedCase {
  const char* what;
  // Makes the test folder's name in the temporary folder `tmp`; answers what a run must leave as
  // it is there: the planted entry, and the folder the test would write into when it followed it.
  std::function<fs::path(const fs::path& tmp, const fs::path& theirs)> plant;
  bool as_ordinary_user;  // the run cannot remove what another user made in a shared folder
};

// A folder of "another user" as it would be planted to be followed: open to everyone, with a
// file of theirs inside.
fs::path folder_of_theirs(const fs::path& at, uid_t owner) {
  fs::create_directories(at);
  testsupport::write_text(at / "theirs.txt", "theirs");
  fs::permissions(at, fs::perms::all);
  if (::lchown(at.c_str(), owner, owner) != 0 || ::lchown((at / "theirs.txt").c_str(), owner, owner) != 0)
    throw std::runtime_error("chown failed");
  return at;
}

TEST(OverlayTest, ANameAnotherUserHoldsIsNeitherFollowedNorEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the planted entries to another user";
  const uid_t other = 4242;  // a user id that neither this run nor its ordinary user has
  const std::vector<PlantedCase> cases = {
      {"a link to a folder of theirs",
       [&](const fs::path& tmp, const fs::path& theirs) {
         fs::create_directory_symlink(theirs, tmp / "mgx-overlay-test");
         if (::lchown((tmp / "mgx-overlay-test").c_str(), other, other) != 0) throw std::runtime_error("lchown");
         return theirs;
       },
       false},
      {"a folder of theirs",
       [&](const fs::path& tmp, const fs::path&) { return folder_of_theirs(tmp / "mgx-overlay-test", other); }, false},
      {"a link of theirs in a shared temporary folder, the run as an ordinary user",
       [&](const fs::path& tmp, const fs::path& theirs) {
         fs::create_directory_symlink(theirs, tmp / "mgx-overlay-test");
         if (::lchown((tmp / "mgx-overlay-test").c_str(), other, other) != 0) throw std::runtime_error("lchown");
         return theirs;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::IsolatedEnv env;
    // The shared temporary folder as the system has it: everyone may add names, only their owner
    // may remove them.
    fs::permissions(env.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path tmp = env.root() / "shared-tmp";
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
    const fs::path theirs = folder_of_theirs(env.root() / "elsewhere", other);
    const fs::path written_to = c.plant(tmp, theirs);
    const fs::path name = tmp / "mgx-overlay-test";
    const bool was_link = fs::is_symlink(name);

    // In a child, so that the run may become an ordinary user; it answers whether it started the
    // follower.
    auto run = [&] {
      if (c.as_ordinary_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
      auto app = std::make_shared<testsupport::RecordingApp>();
      bool started = false;
      launcher::overlay_test_thread(app, "ka", {1ms, 1ms, {}}, [&](core::AppHandle, fs::path, std::string) { started = true; });
      std::_Exit(started ? 1 : 0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << "the follower was started";

    EXPECT_EQ(fs::is_symlink(name), was_link);
    struct stat st{};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0) << "the planted name was removed";
    EXPECT_EQ(st.st_uid, other);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(written_to)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"theirs.txt"}) << "the folder of theirs was written to or emptied";
  }
}

}  // namespace
