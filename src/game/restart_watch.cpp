#include "game/restart_watch.hpp"

#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/process_probes.hpp"

namespace game {

std::string to_json(const RestartNotice& notice) {
  return common::json::compact(common::json::Value{{"on", notice.on}, {"secs", notice.secs}}).value_or("{}");
}

void emit_game_restart(const core::AppHandle& app, bool on, std::uint64_t secs) {
  app->emit("game-restart", to_json(RestartNotice{on, secs}));
}

RestartWatcher::Now RestartWatcher::now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }

RestartWatcher::RestartWatcher(core::AppHandle app, std::filesystem::path flag, RestartTimings timings,
                               std::function<bool()> game_running, Now start)
    : m_app(std::move(app)),
      m_flag(std::move(flag)),
      m_timings(timings),
      m_game_running(std::move(game_running)),
      m_wait_start(start.steady) {}

std::optional<std::chrono::system_clock::time_point> RestartWatcher::flag_time() const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(m_flag, ec)) return std::nullopt;
  const auto written = std::filesystem::last_write_time(m_flag, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

void RestartWatcher::end_wait_quietly() {
  if (!m_reporting) return;
  emit_game_restart(m_app, false, 0);
  m_reporting = false;
}

void RestartWatcher::tick(Now now) {
  using namespace std::chrono;
  const auto written = flag_time();
  if (!written || *written > now.system) {
    end_wait_quietly();
    return;
  }
  if (now.system - *written > m_timings.stale_after) {
    // A flag nobody cleared: the next tick finds none and ends a wait that was shown.
    std::error_code ec;
    std::filesystem::remove(m_flag, ec);
    return;
  }

  const bool game = m_game_running();
  if (!m_reporting && game) return;  // the wait begins only once the game has gone
  if (!m_reporting) {
    m_wait_start = now.steady;
    core::log_line("restart: game closed for a server restart, waiting for it to reopen");
    if (m_app->has_window("main")) {
      m_app->unminimize("main");
      m_app->show("main");
      m_app->focus("main");
    }
    m_back_since.reset();
  }
  emit_game_restart(m_app, true, static_cast<std::uint64_t>(duration_cast<seconds>(now.steady - m_wait_start).count()));
  m_reporting = true;

  if (!game) {
    m_back_since.reset();
    return;
  }
  if (!m_back_since) m_back_since = now.steady;
  if (now.steady - *m_back_since < m_timings.back_for) return;

  std::error_code ec;
  std::filesystem::remove(m_flag, ec);
  emit_game_restart(m_app, false, 0);
  core::log_line("restart: game is back");
  if (m_app->has_window("main")) m_app->minimize("main");
  m_reporting = false;
}

namespace {

template <class Stop>
void watch_loop(core::AppHandle app, const std::filesystem::path& flag, const RestartTimings& timings,
                std::function<bool()> game_running, Stop stopped) {
  RestartWatcher watcher(std::move(app), flag, timings, std::move(game_running), RestartWatcher::now());
  while (!stopped()) {
    std::this_thread::sleep_for(timings.tick);
    // Whatever one tick meets (a full disk, a strange file, memory running out), the next tick
    // tries again: the watcher lives as long as the process.
    try {
      watcher.tick(RestartWatcher::now());
    } catch (...) {
    }
  }
}

}  // namespace

void restart_watch(core::AppHandle app, const RestartTimings& timings) {
  watch_loop(std::move(app), core::app_dir() / "restart.flag", timings, &core::game_process_running,
             [] { return false; });
  std::abort();  // not reached: the loop never ends
}

void restart_watch(core::AppHandle app, const std::filesystem::path& flag, const RestartTimings& timings,
                   std::function<bool()> game_running, const std::atomic<bool>& stop) {
  watch_loop(std::move(app), flag, timings, std::move(game_running), [&stop] { return stop.load(); });
}

}  // namespace game
