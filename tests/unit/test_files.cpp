#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/async.hpp"
#include "support/helper_process.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_text;
using testsupport::read_text_or_empty;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Generation `g` of a file that a writer keeps rewriting: lengths differ from one generation to
// the next, so that a file cut short or mixed from two generations never passes for a whole one.
std::string generation(std::uint64_t g) {
  std::string body((g * 7919) % 60000 + 1, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (g + i) % 26);
  return "generation " + std::to_string(g) + "\n" + body + "\nend " + std::to_string(g);
}

// The generation that `text` is, whole; none for anything else.
std::optional<std::uint64_t> whole_generation(const std::string& text) {
  if (!text.starts_with("generation ")) return std::nullopt;
  auto eol = text.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  std::uint64_t g = 0;
  try {
    g = std::stoull(text.substr(11, eol - 11));
  } catch (...) {
    return std::nullopt;
  }
  if (text != generation(g)) return std::nullopt;
  return g;
}

// Rewrites MGX_REWRITE_FILE with generation after generation, from MGX_REWRITE_FIRST on, until it
// is killed.
testsupport::Helper rewrite_loop("rewrite-loop", [] {
  const fs::path file = std::getenv("MGX_REWRITE_FILE");
  for (std::uint64_t g = std::stoull(std::getenv("MGX_REWRITE_FIRST"));; ++g) {
    if (auto r = platform::write_file_atomic(file, generation(g), platform::owner_only_file_mode); !r) {
      std::fprintf(stderr, "rewrite failed: %s\n", r.error().c_str());
      return 3;
    }
  }
});

}  // namespace

TEST(WriteFileAtomic, ReplacesTheFileWholeWithItsMode) {
  TempDir tmp;
  const fs::path file = tmp.path() / "session.json";
  ASSERT_TRUE(platform::write_file_atomic(file, "first", platform::owner_only_file_mode));
  EXPECT_EQ(read_text(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);

  // An older file open to everyone is replaced by one that is not.
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(platform::write_file_atomic(file, "second", platform::owner_only_file_mode));
  EXPECT_EQ(read_text(file), "second");
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(platform::write_file_atomic(file, ""));
  EXPECT_EQ(read_text(file), "");
  EXPECT_EQ(mode_of(file) & 0600u, 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"session.json"}) << "no temporary stays behind";
}

// A replaced file keeps the permissions its owner gave it, narrowed only for files that hold
// secrets.
TEST(WriteFileAtomic, AReplacedFileKeepsItsPermissions) {
  TempDir tmp;
  struct Case {
    unsigned before;
    unsigned requested;
    unsigned after;
  };
  const std::vector<Case> cases = {
      {0644, platform::shared_file_mode, 0644},
      {0664, platform::shared_file_mode, 0664},
      {0600, platform::shared_file_mode, 0600},
      {0640, platform::owner_only_file_mode, 0600},
      {0666, platform::owner_only_file_mode, 0600},
  };
  const fs::path file = tmp.path() / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before << " asked " << c.requested);
    write_text(file, "old");
    fs::permissions(file, static_cast<fs::perms>(c.before));
    ASSERT_TRUE(platform::write_file_atomic(file, "new", c.requested));
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(mode_of(file), c.after);
    fs::remove(file);
  }
}

// A file its owner made read-only is left as it was, with the system's error: replacing it through
// a rename would hand back a writable file. Root may write any file, and then keeps its mode.
TEST(WriteFileAtomic, AReadOnlyFileIsRefusedToAUserAndKeptAsItWas) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "Marrowgate";
  fs::create_directories(folder);
  const fs::path file = folder / "settings.json";
  write_text(file, "the player's own");
  fs::permissions(file, static_cast<fs::perms>(0444));
  const bool root = ::geteuid() == 0;
  // As root, the files become those of an unprivileged player, who then does the write.
  constexpr uid_t player = 65534;
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), player, player), 0);
    ASSERT_EQ(::chown(file.c_str(), player, player), 0);
  }
  auto attempt_as_player = [&folder, root] {
    // The working folder is entered first: the player may not pass through the test's own folders.
    if (::chdir(folder.c_str()) != 0) std::_Exit(2);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(player) != 0 || ::setuid(player) != 0)) std::_Exit(2);
    auto r = platform::write_file_atomic("settings.json", "new");
    std::fprintf(stderr, "%s\n", r ? "written" : r.error().c_str());
    std::_Exit(r ? 0 : 1);
  };
  EXPECT_EXIT(attempt_as_player(), ::testing::ExitedWithCode(1), "^Permission denied \\(os error 13\\)\n$");
  EXPECT_EQ(read_text(file), "the player's own");
  EXPECT_EQ(mode_of(file), 0444u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});

  if (root) {
    ASSERT_TRUE(platform::write_file_atomic(file, "root's"));
    EXPECT_EQ(read_text(file), "root's");
    EXPECT_EQ(mode_of(file), 0444u);
  }
}

TEST(WriteFileAtomic, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  TempDir tmp;
  const fs::path target = tmp.path() / "elsewhere.txt";
  write_text(target, "must stay");
  const fs::path file = tmp.path() / "settings.json";
  fs::create_symlink(target, file);
  ASSERT_TRUE(platform::write_file_atomic(file, "new"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(read_text(target), "must stay");
}

TEST(WriteFileAtomic, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir tmp;
  struct Case {
    const char* what;
    fs::path path;
    std::string error;
  };
  fs::create_directories(tmp.path() / "a-folder" / "inside");
  const std::vector<Case> cases = {
      {"a folder holds the name", tmp.path() / "a-folder", "Is a directory (os error 21)"},
      {"no such folder", tmp.path() / "missing" / "file.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = platform::write_file_atomic(c.path, "data");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a-folder" / "inside"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a-folder"});
}

TEST(WriteFileAtomic, AFailingWriteKeepsTheOldContent) {
  TempDir tmp;
  const fs::path file = tmp.path() / "endpoints.json";
  const std::string old(3000, 'o');
  ASSERT_TRUE(platform::write_file_atomic(file, old));
  // In a child whose files may not grow beyond 1000 bytes, the new content cannot be written.
  auto attempt = [&file] {
    rlimit limit{1000, 1000};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    auto r = platform::write_file_atomic(file, std::string(5000, 'n'));
    std::fprintf(stderr, "%s\n", r ? "written" : r.error().c_str());
    std::_Exit(r ? 0 : 1);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(1), "^File too large \\(os error 27\\)\n$");
  EXPECT_EQ(read_text(file), old);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"endpoints.json"});
}

TEST(WriteFileAtomic, AWriterKilledAnywhereLeavesAWholeFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "session.json";
  ASSERT_TRUE(platform::write_file_atomic(file, generation(0), platform::owner_only_file_mode));
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::size_t reads = 0, torn = 0;
  auto read_whole = [&]() -> std::optional<std::uint64_t> {
    ++reads;
    auto g = whole_generation(read_text_or_empty(file));
    if (!g) ++torn;
    return g;
  };
  for (std::uint64_t round = 1; round <= 12; ++round) {
    const std::uint64_t first = round * 1'000'000;
    auto writer = testsupport::start_helper(
        "rewrite-loop", {{"MGX_REWRITE_FILE", file.string()}, {"MGX_REWRITE_FIRST", std::to_string(first)}});
    // Read along while the writer runs: first until this round's writer has replaced the file,
    // then for a random while before the kill lands.
    EXPECT_TRUE(testsupport::eventually([&] {
      auto g = read_whole();
      return g && *g >= first;
    })) << "the writer of round " << round << " never wrote";
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 40000);
    while (std::chrono::steady_clock::now() < until) read_whole();
    ASSERT_TRUE(writer.kill());
    ASSERT_TRUE(writer.wait());

    auto last = read_whole();
    ASSERT_TRUE(last.has_value()) << "round " << round << " left a torn file";
    EXPECT_GE(*last, first);
    // What a kill leaves of a temporary was owner-only from its creation on.
    for (const auto& name : names_in(tmp.path())) {
      if (name == "session.json") continue;
      EXPECT_TRUE(name.starts_with(".session.json.") && name.ends_with(".tmp")) << name;
      EXPECT_EQ(mode_of(tmp.path() / name), 0600u) << name;
    }
  }
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(CreateNewFile, NeverWritesOverOrThroughWhatHoldsTheName) {
  TempDir tmp;
  const fs::path target = tmp.path() / "target.txt";
  write_text(target, "precious");
  fs::create_symlink(target, tmp.path() / "link");
  fs::create_symlink(tmp.path() / "not-there.txt", tmp.path() / "dangling");
  write_text(tmp.path() / "existing", "old");
  for (const char* name : {"link", "dangling", "existing"}) {
    auto r = platform::create_new_file(tmp.path() / name, "ok");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "File exists (os error 17)") << name;
  }
  EXPECT_EQ(read_text(target), "precious");
  EXPECT_FALSE(fs::exists(tmp.path() / "not-there.txt"));
  EXPECT_EQ(read_text(tmp.path() / "existing"), "old");

  ASSERT_TRUE(platform::create_new_file(tmp.path() / "fresh", "ok"));
  EXPECT_EQ(read_text(tmp.path() / "fresh"), "ok");
}
