#include "client/download.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "core/page_errors.hpp"
#include "core/progress.hpp"
#include "platform/confined_files.hpp"

namespace client {

namespace page_error = core::page_error;
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto download_event_interval = std::chrono::milliseconds(200);

// One pass: the request, the staging file it writes, and the measures its events report.
struct Pass {
  Pass(const ClientManifest& m, const Staging& s, const core::AppHandle& a, std::uint64_t held)
      : manifest(m), staging(s), app(a), have(held) {}

  const ClientManifest& manifest;
  const Staging& staging;
  const core::AppHandle& app;
  std::uint64_t have;

  platform::File file;
  std::uint64_t done = 0;
  Clock::time_point window_start;
  std::uint64_t window_bytes = 0;
  double speed = 0;
  Clock::time_point last_event;

  Result<void> on_head(const common::HttpResponse& head) {
    auto opened = platform::open_for_write_below(staging.dir(), Staging::part_name, false);
    if (!opened) return page_error::failure(page_error::install_failed, opened.error());
    file = std::move(*opened);
    if (head.status == 206) {
      done = have;
      if (auto r = file.seek(have); !r) return r;
    } else {
      // Any other success status carries the whole archive.
      done = 0;
      if (auto r = file.truncate(0); !r) return r;
    }
    auto now = Clock::now();
    window_start = now;
    window_bytes = 0;
    speed = 0;
    last_event = now - std::chrono::seconds(1);
    return {};
  }

  Result<void> on_chunk(std::span<const char> chunk) {
    if (auto r = file.write_all(chunk); !r) return page_error::failure(page_error::install_failed, r.error());
    done += chunk.size();
    window_bytes += chunk.size();
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - window_start).count();
    if (secs >= 1.0) {
      double rate = static_cast<double>(window_bytes) / secs;
      speed = speed == 0 ? rate : 0.6 * speed + 0.4 * rate;
      window_start = now;
      window_bytes = 0;
    }
    if (now - last_event >= download_event_interval) {
      last_event = now;
      core::emit_client_progress(
          app, core::ClientProgress{"download", done, manifest.size, speed, core::eta_seconds(manifest.size, done, speed)});
    }
    return {};
  }
};

}  // namespace

asio::awaitable<Result<void>> download_archive(common::HttpClient& http, ClientManifest manifest, Staging staging,
                                               core::AppHandle app, RetryWait wait) {
  unsigned failures = 0;
  // The longest the staging file has been during this call; a clean pass must go beyond it.
  std::uint64_t longest = staging.part_length();
  for (;;) {
    Pass pass(manifest, staging, app, staging.part_length());
    if (pass.have >= manifest.size) co_return Result<void>{};

    common::HttpRequest req;
    req.url = manifest.url;
    // The disk check was made for the manifest's size: no answer may take the file beyond it.
    req.body_limit = manifest.size;
    if (pass.have > 0) {
      req.headers.emplace_back("Range", "bytes=" + std::to_string(pass.have) + "-");
      req.partial_body_limit = manifest.size - pass.have;
    }
    req.error_for_status = true;
    // Named locals, not temporaries of the co_await expression: g++ 12 may destroy those twice.
    common::BodySink sink = [&pass](std::span<const char> chunk) { return pass.on_chunk(chunk); };
    std::function<Result<void>(const common::HttpResponse&)> on_head = [&pass](const common::HttpResponse& head) {
      return pass.on_head(head);
    };
    auto transfer = http.stream(std::move(req), std::move(sink), std::move(on_head));
    auto result = co_await std::move(transfer);
    // Closing only lets go of the handle; the next pass measures the file afresh whatever it holds.
    (void)pass.file.close();
    // A refusal of our own (the staging file) ends the install, not just the pass.
    if (!result && result.error().kind == common::HttpErrorKind::refused) co_return fail(result.error().text);

    bool went_further = pass.done > longest;
    longest = std::max(longest, pass.done);
    if (result) {
      if (pass.done >= manifest.size || went_further) {
        failures = 0;
        continue;
      }
      if (++failures > max_failed_passes)
        co_return page_error::failure(page_error::download_failed, "body ended early: " + std::to_string(pass.done) +
                                                                       " of " + std::to_string(manifest.size) + " bytes");
      auto pause = wait(body_retry_wait);
      co_await std::move(pause);
      continue;
    }
    if (++failures > max_failed_passes) co_return page_error::failure(page_error::download_failed, result.error().text);
    // A failure while the body came broke the body; before it, the request got no usable answer.
    auto pause = wait(result.error().in_body() ? body_retry_wait : retry_wait_unit * failures);
    co_await std::move(pause);
  }
}

}  // namespace client
