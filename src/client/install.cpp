#include "client/install.hpp"

#include <limits>
#include <mutex>

#include "client/archive.hpp"
#include "client/client_dir.hpp"
#include "client/staging.hpp"
#include "common/runtime.hpp"
#include "common/saturating.hpp"
#include "common/single_flight.hpp"
#include "common/text.hpp"
#include "core/page_errors.hpp"
#include "core/progress.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "platform/confined_files.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace client {

namespace page_error = core::page_error;
namespace {

constexpr std::uint64_t gib = 1ull << 30;

void send(const core::AppHandle& app, const char* phase, std::uint64_t done, std::uint64_t total) {
  core::emit_client_progress(app, core::ClientProgress{phase, done, total, 0, 0});
}

// The files being unpacked are about to change: no marker may vouch for them until the unpack has
// succeeded, or an install cut short would leave a partial client that counts as current.
Result<void> invalidate_version_marker(const std::filesystem::path& dir) {
  const std::filesystem::path marker = dir / version_marker_name;
  auto removed = platform::remove_file(marker);
  std::error_code ec;
  if (!removed && std::filesystem::exists(std::filesystem::symlink_status(marker, ec)))
    return page_error::failure(page_error::install_failed, removed.error());
  return {};
}

// Installs share the staging files of the client folder, so only one runs at a time.
common::SingleFlight<Result<std::string>>& install_flight() {
  // Never destroyed: runtime threads may still be inside it when the process ends.
  static auto* flight = new common::SingleFlight<Result<std::string>>();
  return *flight;
}

}  // namespace

InstallOptions default_install_options() {
  InstallOptions o;
  o.free_space = [](const std::filesystem::path& p) { return platform::free_disk_space(p); };
  o.wait = [](std::chrono::milliseconds d) { return common::sleep_for(d); };
  return o;
}

std::uint64_t install_space_needed(std::uint64_t size, std::uint64_t unpacked_size) {
  using common::saturating_add;
  return saturating_add(saturating_add(size, std::max(common::saturating_mul(size, 3), unpacked_size)), 3 * gib);
}

std::string disk_full_text(std::uint64_t need) { return page_error::text(page_error::disk_full, std::to_string(need / gib + 1)); }

namespace {

asio::awaitable<Result<std::string>> install_once(core::AppHandle app, InstallOptions options) {
  if (!options.free_space || !options.wait) {
    auto defaults = default_install_options();
    if (!options.free_space) options.free_space = defaults.free_space;
    if (!options.wait) options.wait = defaults.wait;
  }
  common::Runtime& runtime = options.runtime ? *options.runtime : common::Runtime::shared();

  const std::filesystem::path dir = resolve_client_dir();
  if (auto r = platform::create_dirs(dir); !r) co_return page_error::failure(page_error::install_failed, r.error());
  send(app, "check", 0, 0);

  ManifestSources sources = options.sources ? *options.sources : client_manifest_sources();
  auto fetching = fetch_client_manifest(std::move(sources));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return fail(fetched.error());
  const ClientManifest manifest = std::move(*fetched);
  // A version published with white space around it ("1.4.0\n") must still match what the staging
  // files and the marker hold, which are read trimmed.
  const std::string version(common::trim(manifest.version));

  const std::uint64_t need = install_space_needed(manifest.size, manifest.unpacked_size);
  if (auto free = options.free_space(dir); free && *free < need) co_return fail(disk_full_text(need));

  const Staging staging(dir);
  if (auto r = staging.claim(version); !r) co_return fail(r.error());

  // An archive that a matching ".ver" vouches for was verified by an earlier call.
  if (!staging.archive_ready()) {
    common::HttpLimits limits;
    limits.connect = std::chrono::seconds(15);
    limits.read_idle = std::chrono::seconds(60);
    auto http = std::make_unique<common::HttpClient>(limits);
    if (auto built = http->build_result(); !built) co_return fail(built.error());
    auto downloading = download_archive(*http, manifest, staging, app, options.wait);
    if (auto r = co_await std::move(downloading); !r) co_return fail(r.error());

    core::emit_client_progress(app, core::ClientProgress{"download", manifest.size, manifest.size, 0, 0});
    send(app, "verify", 0, manifest.size);
    // Jobs and their awaitables are named locals: g++ 12 may destroy a temporary of a co_await
    // expression twice.
    auto hash_job = [part = staging.part(), size = manifest.size, app] { return sha256_file(part, size, app); };
    auto hashing = runtime.run_blocking(std::move(hash_job));
    auto digest = co_await std::move(hashing);
    if (!digest) co_return fail(digest.error());
    if (!common::iequals_ascii(*digest, manifest.sha256)) {
      staging.discard_part();
      co_return page_error::failure(page_error::download_failed, "checksum mismatch, try again");
    }
    if (auto r = staging.promote_part(); !r) co_return fail(r.error());
    http.reset();
  }

  if (auto r = invalidate_version_marker(dir); !r) co_return fail(r.error());
  auto unpack_job = [archive = staging.archive(), dir, app] { return extract_client_zip(archive, dir, app); };
  auto unpacking = runtime.run_blocking(std::move(unpack_job));
  auto unpacked = co_await std::move(unpacking);
  if (!unpacked) co_return fail(unpacked.error());

  const std::filesystem::path exe = dir / client_exe_name;
  if (!is_file(exe)) co_return page_error::failure(page_error::extract_failed, "Marrowgate.exe missing");
  staging.discard_archive_and_ver();
  if (auto r = platform::write_file_atomic(dir / version_marker_name, version); !r)
    co_return page_error::failure(page_error::install_failed, r.error());
  send(app, "done", manifest.size, manifest.size);

  {
    core::AppState& state = app->state();
    std::lock_guard lock(state.settings_lock);
    state.settings.client_path = exe.string();
    // Set at all, even blank: with the override present the folder is not the player's choice.
    if (!client_dir_override()) state.settings.client_dir = dir.string();
    if (auto r = core::write_settings(state.settings); !r) co_return fail(r.error());
  }
  co_return exe.string();
}

}  // namespace

asio::awaitable<Result<std::string>> install_client(core::AppHandle app, InstallOptions options) {
  auto start = [&app, &options] { return install_once(std::move(app), std::move(options)); };
  auto installing = install_flight().run(std::move(start));
  co_return co_await std::move(installing);
}

}  // namespace client
