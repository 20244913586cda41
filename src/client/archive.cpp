#include "client/archive.hpp"

#include <zip.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "client/client_dir.hpp"
#include "client/staging.hpp"
#include "client/zip_directory.hpp"
#include "core/page_errors.hpp"
#include "core/progress.hpp"
#include "platform/confined_files.hpp"

namespace client {

namespace page_error = core::page_error;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t copy_buffer_size = 8 * 1024;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Lets the ZIP reader read the archive through our own open file, so that the file that was
// opened (and whose failure is reported as the system's text) is the one that is unpacked.
struct ArchiveSource {
  platform::File* file;
  std::uint64_t size;
  std::uint64_t pos = 0;
  zip_error_t error;

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<ArchiveSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        auto got = self->file->read_at(self->pos, std::span<char>(static_cast<char*>(data), len));
        if (!got) {
          zip_error_set(&self->error, ZIP_ER_READ, 0);
          return -1;
        }
        self->pos += *got;
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(self->pos, self->size, data, len, &self->error);
        if (at < 0) return -1;
        self->pos = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->pos);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

Result<ZipPtr> open_zip(ArchiveSource& source) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&ArchiveSource::callback, &source, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(text);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(text);
  }
  zip_error_fini(&err);
  return ZipPtr(z);
}

std::uint64_t entry_size(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
  return st.size;
}

// Opens one entry for reading: its local header must be there with its signature, and only
// stored or DEFLATE data without encryption is read.
Result<ZipFilePtr> open_entry(zip_t* z, zip_uint64_t index, platform::File& archive, const RawZipEntry& raw) {
  if (!zip_local_header_present(archive, raw.local_header_offset)) return fail("invalid local file header");
  zip_stat_t st;
  if (zip_stat_index(z, index, 0, &st) != 0) return fail(zip_strerror(z));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return fail(zip_code_text(ZIP_ER_NOPASSWD));
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return fail(zip_code_text(ZIP_ER_COMPNOTSUPP));
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return fail(zip_strerror(z));
  return ZipFilePtr(f);
}

// The files the install keeps beside the client: an entry written over one of them would cut off
// the very archive being read, or make ".ver" or the marker vouch for something else.
bool names_staging_file(const std::filesystem::path& relative) {
  if (relative.empty()) return false;
  const std::string first = relative.begin()->string();
  for (const char* staged : {Staging::archive_name, Staging::part_name, Staging::ver_name, version_marker_name})
    if (first == staged) return true;
  return false;
}

// Whether the archive records the entry as a Unix file that its owner may run. Archives made
// elsewhere record no Unix mode at all.
bool recorded_owner_execute(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX)
    return false;
  const std::uint32_t mode = attributes >> 16;
  const std::uint32_t type = mode & 0170000;
  return (type == 0 || type == 0100000) && (mode & 0100) != 0;
}

Result<void> copy_entry(zip_file_t* entry, platform::File& out) {
  std::array<char, copy_buffer_size> buf;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) return fail(zip_file_strerror(entry));
    if (n == 0) return {};
    if (auto w = out.write_all(std::span<const char>(buf.data(), static_cast<std::size_t>(n))); !w) return w;
  }
}

}  // namespace

std::optional<std::filesystem::path> entry_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;  // a root or a network prefix
  std::vector<std::string_view> parts;
  bool first = true;
  while (!name.empty()) {
    std::size_t end = 0;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view part = name.substr(0, end);
    name.remove_prefix(end < name.size() ? end + 1 : end);
    if (first && is_drive_prefix(part)) return std::nullopt;
    first = false;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::filesystem::path out;
  for (auto p : parts) out /= std::filesystem::path(std::string(p));
  return out;
}

Result<void> extract_client_zip(const std::filesystem::path& archive_path, const std::filesystem::path& dir,
                                const core::AppHandle& app, std::chrono::milliseconds event_interval) {
  auto archive = platform::File::open_read(archive_path);
  if (!archive) return fail(archive.error());
  auto size = archive->size();
  if (!size) return fail(size.error());

  auto raw = read_zip_directory(*archive);
  if (!raw) return page_error::failure(page_error::extract_failed, raw.error());
  ArchiveSource source{&*archive, *size, 0, {}};
  zip_error_init(&source.error);
  struct ErrorFini {
    zip_error_t* e;
    ~ErrorFini() { zip_error_fini(e); }
  } error_fini{&source.error};
  auto zip = open_zip(source);
  if (!zip) return page_error::failure(page_error::extract_failed, zip.error());
  zip_int64_t count = zip_get_num_entries(zip->get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != raw->size())
    return page_error::failure(page_error::extract_failed, zip_code_text(ZIP_ER_INCONS));

  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < raw->size(); ++i)
    if (zip_local_header_present(*archive, (*raw)[i].local_header_offset)) total += entry_size(zip->get(), i);

  auto last_event = Clock::now();
  std::uint64_t done = 0;
  for (zip_uint64_t i = 0; i < raw->size(); ++i) {
    auto entry = open_entry(zip->get(), i, *archive, (*raw)[i]);
    if (!entry) return page_error::failure(page_error::extract_failed, entry.error());

    const char* name_c = zip_get_name(zip->get(), i, 0);
    if (!name_c || (*raw)[i].name_has_nul) continue;
    std::string_view name(name_c);
    auto relative = entry_relative_path(name);
    if (!relative || names_staging_file(*relative)) continue;

    if (!name.empty() && is_separator(name.back())) {
      if (auto r = platform::create_dirs_below(dir, *relative); !r) return page_error::failure(page_error::extract_failed, r.error());
      continue;
    }
    if (auto r = platform::create_dirs_below(dir, relative->parent_path()); !r)
      return page_error::failure(page_error::extract_failed, r.error());
    auto out = platform::open_for_write_below(dir, *relative, true);
    if (!out) return page_error::failure(page_error::extract_failed, (dir / std::string(name)).string() + ": " + out.error());
    // The client executable must start whatever the archive records; other files keep the
    // owner's execute bit where the archive gives it.
    if (*relative == client_exe_name || recorded_owner_execute(zip->get(), i))
      if (auto r = out->allow_execute(); !r) return page_error::failure(page_error::extract_failed, r.error());
    if (auto r = copy_entry(entry->get(), *out); !r) return page_error::failure(page_error::extract_failed, r.error());
    if (auto r = out->close(); !r) return page_error::failure(page_error::extract_failed, r.error());

    done += entry_size(zip->get(), i);
    auto now = Clock::now();
    if (now - last_event >= event_interval) {
      last_event = now;
      core::emit_client_progress(app, core::ClientProgress{"extract", done, total, 0, 0});
    }
  }
  return {};
}

}  // namespace client
