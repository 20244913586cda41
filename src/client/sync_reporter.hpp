#pragma once
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/application.hpp"

namespace client {

// What the downloads of one sync share with the reporter that turns it into "res_download"
// events. Created fresh for each sync that reaches its downloads.
struct SyncProgress {
  explicit SyncProgress(std::uint64_t total_bytes) : total(total_bytes) {}

  const std::uint64_t total;
  // Every chunk as it arrives, less the bytes of each attempt that failed.
  std::atomic<std::uint64_t> downloaded{0};

  // Set once, by the sync, after its last download has ended. The reporter emits only while it
  // holds `emit_lock` and has seen the flag unset, and the sync sets the flag under the same
  // lock: no "res_download" can follow the sync's closing "res_done", however late the
  // reporter's thread runs.
  void finish() {
    std::lock_guard lock(emit_lock);
    finished.store(true);
  }
  bool is_finished() const { return finished.load(); }

  std::mutex emit_lock;

 private:
  std::atomic<bool> finished{false};
};

// The reporter's arithmetic, apart from its clock: one sample per tick.
class DownloadRate {
 public:
  explicit DownloadRate(std::chrono::steady_clock::time_point start) : m_sample_time(start) {}

  // The speed in bytes per second after a tick that saw `done` bytes at `now`: recomputed at
  // most once a second from the bytes since the last sample, weighted 0.3 against 0.7 of the old
  // value (the first measurement is taken as it is).
  double sample(std::uint64_t done, std::chrono::steady_clock::time_point now);
  double speed() const { return m_speed; }

  // Whole seconds until `total`, 0 while the speed is 1 byte per second or less; the largest
  // value when the quotient does not fit.
  static std::uint64_t eta(std::uint64_t total, std::uint64_t done, double speed);

 private:
  std::uint64_t m_sample_done = 0;
  std::chrono::steady_clock::time_point m_sample_time;
  double m_speed = 0;
};

// Emits "res_download" at once (done 0) and then every `every` until the downloads have ended.
// Started detached by the sync; it keeps what it needs alive itself.
asio::awaitable<void> res_download_reporter(core::AppHandle app, std::shared_ptr<SyncProgress> progress,
                                            std::chrono::milliseconds every);

}  // namespace client
