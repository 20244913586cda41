#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file_tail.hpp"
#include "platform/file_times.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CreationTime, ANewFileIsBornNowAndOneMadeLaterLater) {
  testsupport::TempDir dir;
  const auto before = std::chrono::system_clock::now() - 1s;  // file systems round their times
  const fs::path f = dir.path() / "a.log";
  testsupport::write_text(f, "x");
  const auto born = platform::creation_time(f);
  ASSERT_TRUE(born.has_value());
  EXPECT_GE(*born, before);
  EXPECT_LE(*born, std::chrono::system_clock::now() + 1s);

  fs::last_write_time(f, std::chrono::file_clock::now() - 1h);
  std::this_thread::sleep_for(20ms);
  const fs::path g = dir.path() / "b.log";
  testsupport::write_text(g, "y");
  ASSERT_TRUE(platform::creation_time(g).has_value());
  EXPECT_GT(*platform::creation_time(g), *born) << "a file made later was born later";
  EXPECT_EQ(platform::creation_time(dir.path() / "missing"), std::nullopt);
}

TEST(CreationTime, ALinkAnswersForItself) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "target";
  testsupport::write_text(target, "");
  std::this_thread::sleep_for(20ms);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(target, link);
  ASSERT_TRUE(platform::creation_time(link).has_value());
  EXPECT_GT(*platform::creation_time(link), *platform::creation_time(target));
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(platform::creation_time(dir.path() / "dangling").has_value());
}

TEST(FileTail, ReadsFromTheOffsetAtMostTheLimit) {
  testsupport::TempDir dir;
  const fs::path f = dir.path() / "log";
  testsupport::write_text(f, "0123456789");
  struct Case {
    std::uint64_t offset;
    std::size_t limit;
    std::string bytes;
  };
  for (const Case& c : {Case{0, 100, "0123456789"}, Case{4, 100, "456789"}, Case{4, 3, "456"}, Case{10, 100, ""},
                        Case{25, 100, ""}, Case{0, 0, ""}}) {
    auto t = platform::read_file_tail(f, c.offset, c.limit);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->size, 10u);
    EXPECT_EQ(t->bytes, c.bytes) << c.offset << " " << c.limit;
  }
}

TEST(FileTail, WhatIsNoFileFailsWithoutWaiting) {
  testsupport::TempDir dir;
  EXPECT_FALSE(platform::read_file_tail(dir.path() / "missing", 0, 10).has_value());
  auto folder = platform::read_file_tail(dir.path(), 0, 10);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("os error 21"), std::string::npos) << folder.error();
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(platform::read_file_tail(fifo, 0, 10).has_value());  // returns: no writer needed
  EXPECT_FALSE(platform::read_file_tail("/dev/zero", 0, 10).has_value());
  const fs::path link = dir.path() / "link";
  testsupport::write_text(dir.path() / "real", "abc");
  fs::create_symlink(dir.path() / "real", link);
  auto through = platform::read_file_tail(link, 1, 10);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->bytes, "bc");
}

}  // namespace
