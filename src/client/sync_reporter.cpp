#include "client/sync_reporter.hpp"

#include <algorithm>
#include <limits>

#include "common/runtime.hpp"
#include "core/progress.hpp"

namespace client {

using Clock = std::chrono::steady_clock;

double DownloadRate::sample(std::uint64_t done, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - m_sample_time).count();
  if (elapsed >= 1.0) {
    const std::uint64_t gained = done >= m_sample_done ? done - m_sample_done : 0;
    const double rate = static_cast<double>(gained) / elapsed;
    m_speed = m_speed == 0 ? rate : 0.3 * rate + 0.7 * m_speed;
    m_sample_done = done;
    m_sample_time = now;
  }
  return m_speed;
}

std::uint64_t DownloadRate::eta(std::uint64_t total, std::uint64_t done, double speed) {
  return core::eta_seconds(total, done, speed);
}

asio::awaitable<void> res_download_reporter(core::AppHandle app, std::shared_ptr<SyncProgress> progress,
                                            std::chrono::milliseconds every) {
  DownloadRate rate(Clock::now());
  {
    std::lock_guard lock(progress->emit_lock);
    if (progress->is_finished()) co_return;
    core::emit_client_progress(app, core::ClientProgress{"res_download", 0, progress->total, 0, 0});
  }
  for (;;) {
    if (progress->is_finished()) co_return;
    auto pause = common::sleep_for(every);
    co_await std::move(pause);
    std::lock_guard lock(progress->emit_lock);
    if (progress->is_finished()) co_return;
    const std::uint64_t done = std::min(progress->downloaded.load(), progress->total);
    const double speed = rate.sample(done, Clock::now());
    core::emit_client_progress(
        app, core::ClientProgress{"res_download", done, progress->total, speed, DownloadRate::eta(progress->total, done, speed)});
  }
}

}  // namespace client
