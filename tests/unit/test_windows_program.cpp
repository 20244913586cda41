#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "platform/windows_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::read_text;
using testsupport::write_text;

namespace {

fs::path executable(const fs::path& p, const std::string& text) {
  write_text(p, text);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A stand-in for Wine that writes the words it was started with, one a line, to "ran.txt".
fs::path recording_wine(const fs::path& dir) {
  return executable(dir / "fake-wine", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + (dir / "ran.txt").string() + "\"\n");
}

int run(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  auto child = platform::spawn(o);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return -1;
  auto code = child->wait();
  return code ? *code : -1;
}

}  // namespace

TEST(WindowsProgram, OnlyAFileBeginningWithMzIsAWindowsProgram) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    bool windows;
  };
  for (const Case& c : std::vector<Case>{{"setup.exe", std::string("MZ\x90\0\3", 5), true},
                                         {"two.exe", "MZ", true},
                                         {"one.exe", "M", false},
                                         {"lower.exe", "mz....", false},
                                         {"elf", "\x7f" "ELF", false},
                                         {"empty.exe", "", false}}) {
    write_text(dir.path() / c.name, c.bytes);
    EXPECT_EQ(platform::is_windows_program(dir.path() / c.name), c.windows) << c.name;
  }
  EXPECT_FALSE(platform::is_windows_program(dir.path() / "missing.exe"));
  EXPECT_FALSE(platform::is_windows_program(dir.path()));
}

TEST(WindowsProgram, AWindowsProgramRunsThroughTheChosenWine) {
  TempDir dir;
  ScopedEnv wine(platform::wine_env, recording_wine(dir.path()).string());
  const fs::path exe = dir.path() / "Marrowgate Setup.exe";
  write_text(exe, "MZ not really a program");

  auto argv = platform::windows_program_argv(exe, {"/S", "/UPDATE", "/R"});
  ASSERT_EQ(argv, (std::vector<std::string>{(dir.path() / "fake-wine").string(), exe.string(), "/S", "/UPDATE", "/R"}));
  ASSERT_EQ(run(argv), 0);
  // The program and its words arrive whole, a space in the name included: no shell splits them.
  EXPECT_EQ(read_text(dir.path() / "ran.txt"), exe.string() + "\n/S\n/UPDATE\n/R\n");
}

TEST(WindowsProgram, ANativeProgramRunsAsItIs) {
  TempDir dir;
  ScopedEnv wine(platform::wine_env, recording_wine(dir.path()).string());
  const fs::path exe = executable(dir.path() / "native", "#!/bin/sh\necho \"$@\" > \"" + (dir.path() / "native.txt").string() + "\"\n");

  auto argv = platform::windows_program_argv(exe, {"/S", "/R"});
  ASSERT_EQ(argv, (std::vector<std::string>{exe.string(), "/S", "/R"}));
  ASSERT_EQ(run(argv), 0);
  EXPECT_EQ(read_text(dir.path() / "native.txt"), "/S /R\n");
  EXPECT_FALSE(fs::exists(dir.path() / "ran.txt"));
}

TEST(WindowsProgram, WineByBareNameIsFoundInPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  recording_wine(dir.path() / "bin");
  fs::rename(dir.path() / "bin" / "fake-wine", dir.path() / "bin" / "wine");
  ScopedEnv path("PATH", "relative/bin:" + (dir.path() / "bin").string() + ":/usr/bin:/bin");
  {
    ScopedEnv unset(platform::wine_env, "");
    EXPECT_EQ(platform::wine_program(), (dir.path() / "bin" / "wine").string());
  }
  {
    ScopedEnv named(platform::wine_env, "no-such-wine-program");
    EXPECT_EQ(platform::wine_program(), "no-such-wine-program");
  }
}
