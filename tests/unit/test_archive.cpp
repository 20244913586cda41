#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/archive.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// Writes ZIP archives byte by byte, so that a test can hold names and headers that no archiver
// would produce: NUL characters, drive letters, encryption flags, wrong CRCs, forced ZIP64.
class RawZip {
 public:
  struct Entry {
    std::string name;
    std::string data;  // stored as is
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;  // the real CRC-32 unless given
  };

  void add(Entry e) { m_entries.push_back(std::move(e)); }
  void add(std::string name, std::string data) { add(Entry{std::move(name), std::move(data), 0, 0, std::nullopt}); }

  std::string bytes(bool zip64 = false) const {
    std::string out, central;
    for (const auto& e : m_entries) {
      std::uint32_t crc = e.crc ? *e.crc : crc32_of(e.data);
      std::uint64_t offset = out.size();
      std::string local_extra, central_extra;
      if (zip64) {
        local_extra = u16(1) + u16(16) + u64(e.data.size()) + u64(e.data.size());
        central_extra = u16(1) + u16(24) + u64(e.data.size()) + u64(e.data.size()) + u64(offset);
      }
      std::uint32_t size32 = zip64 ? 0xffffffffu : static_cast<std::uint32_t>(e.data.size());
      out += u32(0x04034b50) + u16(zip64 ? 45 : 20) + u16(e.flags) + u16(e.method) + u16(0) + u16(0x21) + u32(crc) +
             u32(size32) + u32(size32) + u16(e.name.size()) + u16(local_extra.size()) + e.name + local_extra + e.data;
      central += u32(0x02014b50) + u16(0x031e) + u16(zip64 ? 45 : 20) + u16(e.flags) + u16(e.method) + u16(0) +
                 u16(0x21) + u32(crc) + u32(size32) + u32(size32) + u16(e.name.size()) + u16(central_extra.size()) +
                 u16(0) + u16(0) + u16(0) + u32(0) + u32(zip64 ? 0xffffffffu : static_cast<std::uint32_t>(offset)) +
                 e.name + central_extra;
    }
    std::uint64_t cd_offset = out.size();
    out += central;
    if (zip64) {
      std::uint64_t end64 = out.size();
      out += u32(0x06064b50) + u64(44) + u16(45) + u16(45) + u32(0) + u32(0) + u64(m_entries.size()) +
             u64(m_entries.size()) + u64(central.size()) + u64(cd_offset);
      out += u32(0x07064b50) + u32(0) + u64(end64) + u32(1);
      out += u32(0x06054b50) + u16(0) + u16(0) + u16(0xffff) + u16(0xffff) + u32(0xffffffffu) + u32(0xffffffffu) +
             u16(0);
    } else {
      out += u32(0x06054b50) + u16(0) + u16(0) + u16(m_entries.size()) + u16(m_entries.size()) +
             u32(central.size()) + u32(cd_offset) + u16(0);
    }
    return out;
  }

  static std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  }

 private:
  static std::string u16(std::uint64_t v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; }
  static std::string u32(std::uint64_t v) { return u16(v & 0xffff) + u16((v >> 16) & 0xffff); }
  static std::string u64(std::uint64_t v) { return u32(v & 0xffffffffu) + u32(v >> 32); }

  std::vector<Entry> m_entries;
};

// Archives as a real archiver writes them (DEFLATE, folder entries), through libzip.
struct LibzipEntry {
  std::string name;
  std::string data;  // ignored for folders
  bool folder = false;
  bool deflate = true;
  // The system that made the entry and its attributes for that system; libzip's own when none.
  std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes = std::nullopt;
};

// Attributes as an archiver on Unix records them (the mode in the upper half), and as one on
// Windows does (no Unix mode at all, only the DOS "archive" flag).
std::pair<zip_uint8_t, zip_uint32_t> unix_mode(zip_uint32_t mode) { return {ZIP_OPSYS_UNIX, mode << 16}; }
const std::pair<zip_uint8_t, zip_uint32_t> dos_attributes{ZIP_OPSYS_DOS, 0x20};

void write_libzip_archive(const fs::path& path, const std::vector<LibzipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    if (e.folder) {
      ASSERT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0);
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                       9),
              0);
    if (e.attributes) {
      ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, e.attributes->first,
                                                 e.attributes->second),
                0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

struct Event {
  std::string phase;
  std::uint64_t done, total;
};

std::vector<Event> progress_events(const testsupport::RecordingApp& app) {
  std::vector<Event> out;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "client-progress");
    auto v = common::json::parse_strict(payload);
    EXPECT_TRUE(v.has_value());
    if (!v) continue;
    EXPECT_EQ((*v)["speed"], 0);
    EXPECT_EQ((*v)["eta"], 0);
    out.push_back({(*v)["phase"].get<std::string>(), (*v)["done"].get<std::uint64_t>(),
                   (*v)["total"].get<std::uint64_t>()});
  }
  return out;
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // The client folder sits alone in `outside`, so anything written beside it is visible there.
  fs::path outside() const { return m_tmp.path(); }
  fs::path client() const { return m_tmp.path() / "client"; }
  fs::path archive_path() const { return m_store.path() / "archive.zip"; }
  void SetUp() override { fs::create_directories(client()); }
  void write_archive(const std::string& bytes) { write_text(archive_path(), bytes); }
  Result<void> extract(std::chrono::milliseconds interval = 150ms) {
    return client::extract_client_zip(archive_path(), client(), m_app_handle, interval);
  }

  TempDir m_tmp;
  TempDir m_store;
  std::shared_ptr<testsupport::RecordingApp> m_app = std::make_shared<testsupport::RecordingApp>();
  core::AppHandle m_app_handle = m_app;
};

}  // namespace

TEST(EntryPath, NamesThatStayInsideAndNamesThatLeave) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Marrowgate.exe", "Marrowgate.exe"},
      {"data/cache/a.bin", "data/cache/a.bin"},
      {"data\\cache\\a.bin", "data/cache/a.bin"},
      {"dir/", "dir"},
      {"dir\\", "dir"},
      {"./a.txt", "a.txt"},
      {"a/./b//c", "a/b/c"},
      {"a/../b.txt", "b.txt"},
      {"a/b/../../c", "c"},
      {"a/c:d", "a/c:d"},  // only a leading component can be a drive
      {"..", std::nullopt},
      {"../evil.txt", std::nullopt},
      {"a/../../evil.txt", std::nullopt},
      {"..\\evil.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil.txt", std::nullopt},
      {"\\\\server\\share\\evil.txt", std::nullopt},
      {"C:/evil.txt", std::nullopt},
      {"c:evil.txt", std::nullopt},
      {"C:\\Windows\\evil.txt", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = client::entry_relative_path(c.name);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << (got ? got->string() : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), *c.expected) << c.name;
    }
  }
}

TEST_F(ArchiveTest, UnpacksFilesAndFoldersInDirectoryOrder) {
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_libzip_archive(archive_path(), {
                                           {"Marrowgate.exe", "MZ client", false, true},
                                           {"empty/", "", true},
                                           {"deep/er/file.bin", big, false, true},
                                           {"stored.txt", "kept as is", false, false},
                                           {"./dot/x.txt", "dot", false, true},
                                       });
  write_text(client() / "stored.txt", "an old and much longer content");
  write_text(client() / "unrelated.txt", "stays");

  ASSERT_TRUE(extract(0ms));

  EXPECT_EQ(tree(client()), (std::vector<std::string>{"Marrowgate.exe", "deep/", "deep/er/", "deep/er/file.bin",
                                                      "dot/", "dot/x.txt", "empty/", "stored.txt", "unrelated.txt"}));
  EXPECT_EQ(read_text(client() / "Marrowgate.exe"), "MZ client");
  EXPECT_EQ(read_text(client() / "deep/er/file.bin"), big);
  EXPECT_EQ(read_text(client() / "stored.txt"), "kept as is");
  EXPECT_EQ(read_text(client() / "unrelated.txt"), "stays");

  // One event per file entry (the interval is zero here), never for a folder entry.
  std::uint64_t total = 9 + big.size() + 10 + 3;
  auto events = progress_events(*m_app);
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::uint64_t> done;
  for (const auto& e : events) {
    EXPECT_EQ(e.phase, "extract");
    EXPECT_EQ(e.total, total);
    done.push_back(e.done);
  }
  EXPECT_EQ(done, (std::vector<std::uint64_t>{9, 9 + big.size(), 9 + big.size() + 10, total}));
}

TEST_F(ArchiveTest, QuickUnpackSendsNoEventWithinTheInterval) {
  write_libzip_archive(archive_path(), {{"Marrowgate.exe", "MZ", false, true}});
  ASSERT_TRUE(extract(std::chrono::hours(1)));
  EXPECT_TRUE(m_app->events().empty());
}

TEST_F(ArchiveTest, UnsafeNamesAreSkippedAndCountedInTheTotal) {
  RawZip z;
  const std::vector<std::string> unsafe = {"../evil1.txt",       "a/../../evil2.txt", "/tmp/evil3.txt",
                                           "\\evil4.txt",        "C:/evil5.txt",      "d:evil6.txt",
                                           "\\\\srv\\s\\e7.txt", std::string("ev\0il8.txt", 10)};
  for (const auto& n : unsafe) z.add(n, "bad");
  z.add("./ok.txt", "good");
  write_archive(z.bytes());

  ASSERT_TRUE(extract(0ms));

  EXPECT_EQ(tree(client()), (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{"client/", "client/ok.txt"}));
  // The NUL name must not have been written under the name the reader shows for it either.
  EXPECT_FALSE(fs::exists(client() / "ev il8.txt"));
  auto events = progress_events(*m_app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].done, 4u);
  EXPECT_EQ(events[0].total, 4u + 3u * unsafe.size());
}

TEST_F(ArchiveTest, TheClientAndFilesRecordedAsRunnableAreExecutable) {
  struct Case {
    const char* name;
    std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes;
    bool executable;
  };
  const std::vector<Case> cases = {
      {"Marrowgate.exe", dos_attributes, true},              // the client starts whatever the archive says
      {"bin/tool", unix_mode(0100755), true},
      {"bin/owner-only", unix_mode(0100700), true},
      {"bin/mode-only", unix_mode(0755), true},              // no file type recorded
      {"bin/group-only", unix_mode(0100654), false},         // the owner's bit decides
      {"data/notes.txt", unix_mode(0100644), false},
      {"data/windows.dll", dos_attributes, false},
      {"data/link", unix_mode(0120777), false},             // a link record is no runnable file
      {"data/sub/Marrowgate.exe", dos_attributes, false},   // only the client folder's own
  };
  std::vector<LibzipEntry> entries;
  for (const auto& c : cases) entries.push_back({c.name, std::string("content of ") + c.name, false, true, c.attributes});
  write_libzip_archive(archive_path(), entries);
  // A client left by an unpack that made it plain data is made runnable when it is replaced.
  write_text(client() / "Marrowgate.exe", "old client");
  fs::permissions(client() / "Marrowgate.exe", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  ASSERT_TRUE(extract());
  for (const auto& c : cases) {
    auto perms = fs::status(client() / c.name).permissions();
    auto mode = static_cast<unsigned>(perms);
    EXPECT_EQ((mode & 0100) != 0, c.executable) << c.name << " " << std::oct << mode;
    if (c.executable) {
      EXPECT_EQ(mode & 0111, (mode & 0444) >> 2) << c.name << ": runnable wherever readable, " << std::oct << mode;
    } else {
      EXPECT_EQ(mode & 0111, 0u) << c.name << " " << std::oct << mode;
    }
  }
  EXPECT_EQ(static_cast<unsigned>(fs::status(client() / "Marrowgate.exe").permissions()) & 0777, 0750u);
}

TEST_F(ArchiveTest, EntriesNamedAfterTheInstallsOwnFilesAreSkipped) {
  // The archive is unpacked from the client folder itself, as the install does.
  const fs::path in_place = client() / "Marrowgate-client.zip";
  write_text(client() / "Marrowgate-client.zip.ver", "1.4.0");
  write_text(client() / ".mgxversion", "1.3.0");
  RawZip z;
  for (const char* n : {"Marrowgate-client.zip", "Marrowgate-client.zip.part", "Marrowgate-client.zip.ver",
                        ".mgxversion", "./Marrowgate-client.zip.ver", "x/../.mgxversion", "Marrowgate-client.zip/",
                        "Marrowgate-client.zip.part/inner.txt"})
    z.add(n, "from the archive");
  z.add("later.txt", std::string(50000, 'l'));
  z.add("data/.mgxversion", "only the client folder's own names are kept out");
  const std::string bytes = z.bytes();
  write_text(in_place, bytes);

  auto r = client::extract_client_zip(in_place, client(), m_app_handle);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(in_place), bytes);
  EXPECT_EQ(read_text(client() / "Marrowgate-client.zip.ver"), "1.4.0");
  EXPECT_EQ(read_text(client() / ".mgxversion"), "1.3.0");
  EXPECT_EQ(read_text(client() / "later.txt"), std::string(50000, 'l'));
  EXPECT_EQ(tree(client()), (std::vector<std::string>{".mgxversion", "Marrowgate-client.zip",
                                                      "Marrowgate-client.zip.ver", "data/", "data/.mgxversion",
                                                      "later.txt"}));
}

TEST_F(ArchiveTest, AFileThatCannotBeCreatedIsNamedAsTheArchiveNamesIt) {
  struct Case {
    std::string entry;
    fs::path in_the_way;  // a folder where the file should go
  };
  const std::vector<Case> cases = {
      {"./dot/blocked.txt", "dot/blocked.txt"},
      {"sub\\blocked.txt", "sub/blocked.txt"},
      {"a/../b//blocked.txt", "b/blocked.txt"},
  };
  for (const auto& c : cases) {
    fs::create_directories(client() / c.in_the_way / "inside");
    RawZip z;
    z.add(c.entry, "x");
    write_archive(z.bytes());
    auto r = extract();
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error(), "extract_failed: " + (client() / c.entry).string() + ": Is a directory (os error 21)");
  }
}

TEST_F(ArchiveTest, NeverWritesThroughALinkInsideTheClientFolder) {
  fs::path elsewhere = outside() / "elsewhere";
  fs::create_directories(elsewhere);
  write_text(outside() / "victim.txt", "original");
  fs::create_directory_symlink(elsewhere, client() / "linked_dir");
  fs::create_symlink(outside() / "victim.txt", client() / "linked_file.txt");
  fs::create_symlink(outside() / "dangling.txt", client() / "dangling.txt");

  struct Case {
    std::string entry;
  };
  for (const Case& c : std::vector<Case>{{"linked_dir/x.txt"},
                                         {"linked_dir/sub/x.txt"},
                                         {"linked_dir/"},
                                         {"linked_dir/new/"},
                                         {"linked_file.txt"},
                                         {"dangling.txt"}}) {
    RawZip z;
    z.add(c.entry, "payload");
    write_archive(z.bytes());
    auto r = extract();
    ASSERT_FALSE(r) << c.entry;
    EXPECT_TRUE(r.error().starts_with("extract_failed: ")) << r.error();
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(read_text(outside() / "victim.txt"), "original");
  EXPECT_FALSE(fs::exists(outside() / "dangling.txt"));
  EXPECT_TRUE(fs::is_symlink(client() / "linked_file.txt"));
}

TEST_F(ArchiveTest, FileWithAFileInTheWayOfItsFolderFails) {
  write_text(client() / "blocker", "a file, not a folder");
  RawZip z;
  z.add("blocker/inner.txt", "x");
  write_archive(z.bytes());
  auto r = extract();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "extract_failed: Not a directory (os error 20)");
}

TEST_F(ArchiveTest, RefusedEntriesStopTheUnpackAfterEarlierEntries) {
  struct Case {
    const char* what;
    RawZip::Entry bad;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"encrypted", {"secret.bin", "xxxxxxxxxxxx", 0, 0x0001, std::nullopt}, "extract_failed: No password provided"},
      {"bzip2 method", {"other.bin", "data", 12, 0, std::nullopt}, "extract_failed: Compression method not supported"},
      {"deflate64 method", {"other.bin", "data", 9, 0, std::nullopt}, "extract_failed: Compression method not supported"},
      {"wrong CRC", {"crc.bin", "some data", 0, 0, 0x12345678u}, "extract_failed: CRC error"},
      {"unsafe and encrypted", {"../secret.bin", "xxxxxxxxxxxx", 0, 0x0001, std::nullopt},
       "extract_failed: No password provided"},
  };
  for (const auto& c : cases) {
    fs::remove_all(client());
    fs::create_directories(client());
    RawZip z;
    z.add("first.txt", "written");
    z.add(c.bad);
    z.add("after.txt", "never");
    write_archive(z.bytes());
    auto r = extract();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(read_text(client() / "first.txt"), "written") << c.what;
    EXPECT_FALSE(fs::exists(client() / "after.txt")) << c.what;
  }
}

TEST_F(ArchiveTest, CorruptedDeflateDataFails) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * i) + "\n";
  write_libzip_archive(archive_path(), {{"text.txt", text, false, true}});
  std::string bytes = read_text(archive_path());
  // The compressed data starts after the 30-byte local header and the 8-byte name.
  for (std::size_t i = 30 + 8 + 20; i < 30 + 8 + 60; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  write_archive(bytes);
  auto r = extract();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("extract_failed: ")) << r.error();
}

TEST_F(ArchiveTest, Zip64ArchiveIsRead) {
  RawZip z;
  z.add("Marrowgate.exe", "MZ 64");
  z.add("sub/", "");
  z.add("sub/b.txt", std::string(70000, 'b'));
  write_archive(z.bytes(true));
  ASSERT_TRUE(extract(0ms));
  EXPECT_EQ(read_text(client() / "Marrowgate.exe"), "MZ 64");
  EXPECT_EQ(read_text(client() / "sub/b.txt"), std::string(70000, 'b'));
  auto events = progress_events(*m_app);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].done, 70005u);
  EXPECT_EQ(events[1].total, 70005u);
}

TEST_F(ArchiveTest, BrokenLocalHeaderCountsZeroAndFailsWhenReached) {
  RawZip z;
  z.add("one.txt", "11111");
  z.add("two.txt", "22");
  std::string bytes = z.bytes();
  std::size_t second = bytes.find("PK\x03\x04", 1);
  ASSERT_NE(second, std::string::npos);
  bytes[second + 2] = 'X';
  write_archive(bytes);
  auto r = extract(0ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("extract_failed: ")) << r.error();
  EXPECT_EQ(read_text(client() / "one.txt"), "11111");
  auto events = progress_events(*m_app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].total, 5u);
}

TEST_F(ArchiveTest, UnreadableArchives) {
  auto missing = client::extract_client_zip(outside() / "nope.zip", client(), m_app_handle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  write_archive("this is not a zip archive at all, just some text");
  auto garbage = extract();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "extract_failed: Not a zip archive");
}

TEST(Sha256File, DigestsAndVerifyEvents) {
  TempDir tmp;
  auto app = std::make_shared<testsupport::RecordingApp>();
  write_text(tmp.path() / "empty", "");
  auto empty = client::sha256_file(tmp.path() / "empty", 0, app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  write_text(tmp.path() / "abc", "abc");
  auto abc = client::sha256_file(tmp.path() / "abc", 3, app);
  ASSERT_TRUE(abc);
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(app->events().empty()) << "a quick hash sends no event of its own";

  // Three and a half blocks of 1 MiB: with no interval, one event per block read, none at the end.
  std::string data(3 * 1048576 + 524288, 'q');
  write_text(tmp.path() / "big", data);
  auto big = client::sha256_file(tmp.path() / "big", 999, app, 0ms);
  ASSERT_TRUE(big);
  common::Sha256 expected;
  expected.update(data);
  EXPECT_EQ(*big, expected.hex());
  auto events = progress_events(*app);
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::uint64_t> done;
  for (const auto& e : events) {
    EXPECT_EQ(e.phase, "verify");
    EXPECT_EQ(e.total, 999u);
    done.push_back(e.done);
  }
  EXPECT_EQ(done, (std::vector<std::uint64_t>{1048576, 2097152, 3145728, data.size()}));

  auto missing = client::sha256_file(tmp.path() / "missing", 1, app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}
