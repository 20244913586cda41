#include "client/sync.hpp"

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "app/core_commands.hpp"
#include "app/endpoints.hpp"
#include "client/client_dir.hpp"
#include "client/seed_manifest.hpp"
#include "client/sync_reporter.hpp"
#include "common/http_texts.hpp"
#include "common/runtime.hpp"
#include "common/saturating.hpp"
#include "common/single_flight.hpp"
#include "common/text.hpp"
#include "core/log.hpp"
#include "core/page_errors.hpp"
#include "core/process_probes.hpp"
#include "core/progress.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "platform/confined_files.hpp"
#include "platform/disk.hpp"

namespace client {

namespace page_error = core::page_error;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t gib = 1ull << 30;
constexpr std::size_t download_lanes = 8;
constexpr std::size_t logged_body_characters = 200;

void log(const std::string& text) { core::log_line("sync_server_files: " + text); }

void send(const core::AppHandle& app, const char* phase, std::uint64_t done, std::uint64_t total) {
  core::emit_client_progress(app, core::ClientProgress{phase, done, total, 0, 0});
}

// Asks the side service to bring its copy of the manifest up to date. Its answer is only logged:
// whatever it says, the sync goes on with the manifest the sources hold now.
asio::awaitable<void> ask_server_sync(common::HttpClient& http, Clock::time_point started,
                                      std::chrono::milliseconds limit) {
  common::HttpRequest req;
  req.url = app::vps_url("sync");
  req.timeout = limit;
  auto fetching = http.fetch(std::move(req));
  auto reply = co_await std::move(fetching);
  // A reply whose head came counts as answered, whatever became of its body: one that broke off
  // or ran past the limit is logged with its status and an empty body.
  if (!reply && !reply.error().in_body()) {
    log("server sync unreachable (" + reply.error().text + "), using current manifest");
    co_return;
  }
  const long status = reply ? reply->status : reply.error().status;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  char formatted[64];
  std::snprintf(formatted, sizeof formatted, "%.1f", seconds);
  const std::string body = reply ? common::utf8_lossy(reply->body) : std::string();
  log("server sync " + common::http_texts::status_text(status) + " in " + formatted +
      "s: " + std::string(common::first_characters(body, logged_body_characters)));
}

asio::awaitable<Result<std::uint64_t>> sync_once(core::AppHandle app, SyncOptions options) {
  const SyncOptions defaults = default_sync_options();
  if (!options.game_running) options.game_running = defaults.game_running;
  if (!options.free_space) options.free_space = defaults.free_space;
  if (!options.wait) options.wait = defaults.wait;
  const std::string storage_base = options.storage_base ? *options.storage_base : app::storage_base();

  if (options.game_running()) {
    log("skipped, game running");
    co_return 0;
  }

  const core::Settings settings = app::get_settings(app->state());
  const auto exe = find_client_exe(settings.client_path);
  if (!exe || !exe->has_parent_path()) co_return page_error::failure(page_error::client_not_found);
  const fs::path cache = cache_folder(*exe);
  if (auto r = platform::create_dirs(cache); !r) co_return page_error::failure(page_error::install_failed, r.error());

  common::HttpLimits limits;
  limits.connect = std::chrono::seconds(15);
  limits.read_idle = std::chrono::seconds(60);
  limits.max_idle_per_host = download_lanes;
  auto http = std::make_unique<common::HttpClient>(limits);
  if (auto built = http->build_result(); !built) co_return fail(built.error());

  send(app, "res_check", 0, 0);
  const Clock::time_point started = Clock::now();
  auto refreshing = app::refresh_endpoints(storage_base, std::chrono::seconds(8));
  co_await std::move(refreshing);
  auto asking = ask_server_sync(*http, started, options.sync_limit);
  co_await std::move(asking);

  auto fetching = fetch_seed_manifest(*http, seed_manifest_sources(storage_base));
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    log("no manifest reachable (R2 + VPS)");
    co_return 0;
  }
  log("manifest " + std::to_string(fetched->manifest.files.size()) + " files from " + fetched->base + ", cache " +
      cache.string());

  const std::vector<MissingFile> missing = missing_files(fetched->manifest.files, cache);
  if (missing.empty()) {
    log("all files present");
    co_return 0;
  }
  const std::uint64_t total = total_bytes(missing);
  log("downloading " + std::to_string(missing.size()) + " files, " + std::to_string(total) + " bytes");
  if (auto full = sync_disk_full(total, options.free_space(cache))) co_return fail(*full);

  auto progress = std::make_shared<SyncProgress>(total);
  auto reporter = res_download_reporter(app, progress, options.report_every);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(reporter), asio::detached);

  // The reporter ends however the downloads end, an exception included.
  struct Finish {
    std::shared_ptr<SyncProgress> progress;
    ~Finish() { progress->finish(); }
  } finish{progress};
  std::atomic<std::uint64_t> failed{0};
  CacheDownloads downloads{*http, cache, fetched->base, progress->downloaded, failed, options.wait, options.wait_unit};
  auto downloading = download_all(downloads, cache_jobs(missing), download_lanes);
  co_await std::move(downloading);

  progress->finish();
  log("done, " + std::to_string(failed.load()) + " skipped");
  auto pause = common::sleep_for(options.done_delay);
  co_await std::move(pause);
  send(app, "res_done", total, total);
  co_return total;
}

common::SingleFlight<Result<std::uint64_t>>& sync_flight() {
  // Never destroyed: runtime threads may still be inside it when the process ends.
  static auto* flight = new common::SingleFlight<Result<std::uint64_t>>();
  return *flight;
}

}  // namespace

SyncOptions default_sync_options() {
  SyncOptions o;
  o.game_running = [] { return core::game_process_running(); };
  o.free_space = [](const fs::path& p) { return platform::free_disk_space(p); };
  o.wait = [](std::chrono::milliseconds d) { return common::sleep_for(d); };
  return o;
}

fs::path cache_folder(const fs::path& client_exe) { return client_exe.parent_path() / "data" / "server-cache"; }

std::optional<std::string> sync_disk_full(std::uint64_t total, std::optional<std::uint64_t> free) {
  if (!free) return std::nullopt;
  const std::uint64_t need = common::saturating_add(total, gib);
  if (*free >= need) return std::nullopt;
  // Named from the total, not the need: the figure stays right where the need saturates.
  return page_error::text(page_error::disk_full, std::to_string((total >> 30) + 2));
}

asio::awaitable<Result<std::uint64_t>> sync_server_files(core::AppHandle app, SyncOptions options) {
  auto start = [&app, &options] { return sync_once(std::move(app), std::move(options)); };
  auto syncing = sync_flight().run(std::move(start));
  co_return co_await std::move(syncing);
}

}  // namespace client
