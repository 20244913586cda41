#include <chrono>
#include <limits>

#include "client/install.hpp"
#include "client/move.hpp"
#include "core/page_errors.hpp"
#include "core/progress.hpp"
#include "platform/confined_files.hpp"
#include "platform/folder_tree.hpp"

namespace client {

namespace fs = std::filesystem;
namespace page_error = core::page_error;
using platform::TreeEntry;
using platform::TreeEntryKind;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto move_event_interval = std::chrono::milliseconds(200);

// A resource download still in progress: never part of a move.
bool is_partial_download(const fs::path& p) { return p.native().ends_with(".mgxpart"); }

void emit_move(const core::AppHandle& app, std::uint64_t done, std::uint64_t total, double speed, std::uint64_t eta) {
  core::emit_client_progress(app, core::ClientProgress{"move", done, total, speed, eta});
}

// One entry copied into its place below `new_dir`; the bytes it stands for.
Result<std::uint64_t> copy_entry(const TreeEntry& entry, const fs::path& new_dir, const fs::path& rel) {
  const fs::path target = new_dir / rel;
  switch (entry.kind) {
    case TreeEntryKind::empty_folder:
      if (auto r = platform::create_dirs_below(new_dir, rel); !r) return fail(r.error());
      return std::uint64_t{0};
    case TreeEntryKind::link:
      return platform::copy_symlink(entry.path, target);
    case TreeEntryKind::file:
      break;
  }
  return platform::copy_regular_file(entry.path, target);
}

}  // namespace

Result<void> collect_files(const fs::path& folder, std::vector<TreeEntry>& list) {
  return platform::walk_tree(folder, list);
}

Result<bool> dir_is_empty(const fs::path& folder) { return platform::folder_is_empty(folder); }

bool is_reparse_point(const fs::path& path) { return platform::is_symlink(path); }

Result<void> copy_client_tree(const fs::path& old_dir, const fs::path& new_dir, const core::AppHandle& app,
                              const MoveOptions& options) {
  std::vector<TreeEntry> files;
  if (auto r = collect_files(old_dir, files); !r) return page_error::failure(page_error::move_failed, r.error());
  std::erase_if(files, [](const TreeEntry& e) { return is_partial_download(e.path); });
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;

  if (options.free_space) {
    if (auto free = options.free_space(new_dir); free && *free < total + move_space_margin)
      return fail(disk_full_text(total));
  }
  if (auto r = platform::create_dirs(new_dir); !r) return page_error::failure(page_error::folder_error, r.error());

  const auto start = Clock::now();
  auto last_event = start - std::chrono::seconds(1);
  std::uint64_t done = 0;
  std::uint64_t count = 0;
  auto copy_all = [&]() -> Result<void> {
    for (const auto& f : files) {
      const fs::path& rel = f.relative;
      if (rel.parent_path() != fs::path()) {
        if (auto r = platform::create_dirs_below(new_dir, rel.parent_path()); !r)
          return page_error::failure(page_error::move_failed, r.error());
      }
      auto copied = copy_entry(f, new_dir, rel);
      if (!copied) return page_error::failure(page_error::move_failed, rel.generic_string() + ": " + copied.error());
      if (*copied != f.size) return page_error::failure(page_error::move_failed, "size mismatch " + rel.generic_string());
      done += f.size;
      ++count;
      if (options.checkpoint) options.checkpoint("copied", count);
      auto now = Clock::now();
      if (now - last_event >= move_event_interval) {
        last_event = now;
        double secs = std::max(std::chrono::duration<double>(now - start).count(), 0.001);
        double speed = static_cast<double>(done) / secs;
        emit_move(app, done, total, speed, core::eta_seconds(total, done, speed));
      }
    }
    return {};
  };
  if (auto r = copy_all(); !r) {
    (void)platform::remove_tree(new_dir);
    return r;
  }
  emit_move(app, total, total, 0, 0);
  return {};
}

}  // namespace client
