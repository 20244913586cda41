#include "client/zip_directory.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace client {
namespace {

constexpr std::uint32_t sig_local = 0x04034b50;
constexpr std::uint32_t sig_central = 0x02014b50;
constexpr std::uint32_t sig_end = 0x06054b50;
constexpr std::uint32_t sig_end64 = 0x06064b50;
constexpr std::uint32_t sig_locator64 = 0x07064b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t locator64_size = 20;
constexpr std::size_t end64_size = 56;
constexpr std::size_t central_size = 46;

std::uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
std::uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
std::uint64_t le64(const char* p) { return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

Error not_zip() { return fail("Not a zip archive"); }
Error inconsistent() { return fail("Zip archive inconsistent"); }

Result<std::string> read_exact(platform::File& f, std::uint64_t offset, std::size_t n) {
  std::string buf(n, '\0');
  auto got = f.read_at(offset, std::span<char>(buf.data(), buf.size()));
  if (!got) return fail(got.error());
  if (*got != n) return fail("Premature end of file");
  return buf;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

Result<Directory> find_directory(platform::File& f, std::uint64_t file_size) {
  if (file_size < end_size) return not_zip();
  std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_size + 0xffff));
  std::uint64_t tail_start = file_size - tail_len;
  auto tail = read_exact(f, tail_start, tail_len);
  if (!tail) return fail(tail.error());
  // The end record is the last signature whose comment reaches exactly to the end of the file;
  // failing that, the last signature at all.
  std::optional<std::size_t> found;
  for (std::size_t i = tail_len - end_size + 1; i-- > 0;) {
    if (le32(tail->data() + i) != sig_end) continue;
    if (!found) found = i;
    if (i + end_size + le16(tail->data() + i + 20) == tail_len) {
      found = i;
      break;
    }
  }
  if (!found) return not_zip();
  const char* e = tail->data() + *found;
  std::uint64_t end_pos = tail_start + *found;
  if (le16(e + 4) != 0 || le16(e + 6) != 0) return fail("Multi-disk zip archives not supported");
  Directory d{le16(e + 10), le32(e + 16), le32(e + 12)};
  if (end_pos >= locator64_size) {
    auto loc = read_exact(f, end_pos - locator64_size, locator64_size);
    if (loc && le32(loc->data()) == sig_locator64) {
      std::uint64_t end64_pos = le64(loc->data() + 8);
      auto e64 = read_exact(f, end64_pos, end64_size);
      if (!e64 || le32(e64->data()) != sig_end64) return inconsistent();
      if (le32(e64->data() + 16) != 0 || le32(e64->data() + 20) != 0)
        return fail("Multi-disk zip archives not supported");
      d = Directory{le64(e64->data() + 32), le64(e64->data() + 48), le64(e64->data() + 40)};
    }
  }
  if (d.offset > file_size || d.size > file_size - d.offset) return inconsistent();
  return d;
}

}  // namespace

Result<std::vector<RawZipEntry>> read_zip_directory(platform::File& archive) {
  auto file_size = archive.size();
  if (!file_size) return fail(file_size.error());
  auto dir = find_directory(archive, *file_size);
  if (!dir) return fail(dir.error());
  if (dir->entries > dir->size / central_size) return inconsistent();
  auto cd = read_exact(archive, dir->offset, static_cast<std::size_t>(dir->size));
  if (!cd) return fail(cd.error());

  std::vector<RawZipEntry> out;
  out.reserve(static_cast<std::size_t>(dir->entries));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (cd->size() - pos < central_size || le32(cd->data() + pos) != sig_central) return inconsistent();
    const char* h = cd->data() + pos;
    std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd->size() - pos - central_size < name_len + extra_len + comment_len) return inconsistent();
    const char* name = h + central_size;
    const char* extra = name + name_len;
    RawZipEntry entry;
    entry.name_has_nul = std::memchr(name, '\0', name_len) != nullptr;
    entry.local_header_offset = le32(h + 42);
    if (entry.local_header_offset == 0xffffffffu) {
      // The ZIP64 extra field lists only the values whose 32-bit fields are saturated, in order.
      bool found = false;
      for (std::size_t x = 0; x + 4 <= extra_len;) {
        std::uint16_t id = le16(extra + x), len = le16(extra + x + 2);
        if (x + 4 + len > extra_len) break;
        if (id == 0x0001) {
          std::size_t at = x + 4;
          if (le32(h + 24) == 0xffffffffu) at += 8;
          if (le32(h + 20) == 0xffffffffu) at += 8;
          if (at + 8 <= x + 4 + len) {
            entry.local_header_offset = le64(extra + at);
            found = true;
          }
          break;
        }
        x += 4 + len;
      }
      if (!found) return inconsistent();
    }
    out.push_back(entry);
    pos += central_size + name_len + extra_len + comment_len;
  }
  return out;
}

bool zip_local_header_present(platform::File& archive, std::uint64_t offset) {
  auto head = read_exact(archive, offset, 30);
  return head && le32(head->data()) == sig_local;
}

}  // namespace client
