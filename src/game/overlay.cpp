#include "game/overlay.hpp"

#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/process_probes.hpp"
#include "core/product.hpp"
#include "game/log_lines.hpp"
#include "platform/file_tail.hpp"
#include "platform/file_times.hpp"

namespace game {

namespace {

constexpr std::string_view overlay_label = "overlay";

// The language goes into the page's address as a query value: characters that would end or
// change the value are escaped, and the page reads it back unchanged.
std::string query_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void finish(const core::AppHandle& app) { close_overlay(app); }

void follow(const core::AppHandle& app, const std::filesystem::path& folder, const std::string& lang,
            const FollowerTimings& t, const std::function<bool()>& client_running) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto oldest = std::chrono::system_clock::now() - t.log_age;

  auto opening = open_overlay_window(app, lang);
  if (opening.wait_for(t.overlay_wait) != std::future_status::ready) return;
  if (!opening.get()) return;

  auto last_check = start;
  std::optional<std::filesystem::path> log;
  std::uint64_t position = 0;
  for (;;) {
    std::this_thread::sleep_for(t.tick);
    if (!app->has_window(overlay_label)) return;  // dismissed: nothing left to close
    app->set_always_on_top(overlay_label, true);

    const auto now = clock::now();
    if (now - last_check > t.client_check) {
      last_check = now;
      if (now - start > t.client_grace && !client_running()) return finish(app);
    }
    if (!log && now - start > t.log_wait) return finish(app);
    if (now - start > t.overall) return finish(app);

    if (!log) {
      log = newest_client_log(folder, oldest);
      if (log) emit_stage(app, "connect", -1);
      continue;
    }
    // A log that got shorter is read again only once it has grown past where reading stopped.
    auto tail = platform::read_file_tail(*log, position, t.read_limit);
    if (!tail) continue;
    position += tail->bytes.size();
    for (std::string_view line : common::split_lines(tail->bytes)) {
      const LineAction action = classify_log_line(line);
      switch (action.kind) {
        case LineAction::Kind::skip:
          break;
        case LineAction::Kind::stage:
          emit_stage(app, action.key, action.pct);
          break;
        case LineAction::Kind::failed:
          return finish(app);
        case LineAction::Kind::world:
          emit_stage(app, action.key, action.pct);
          std::this_thread::sleep_for(t.world_shown);
          return finish(app);
      }
    }
  }
}

}  // namespace

std::string to_json(const OverlayStage& stage) {
  const common::json::Value v{{"key", stage.key}, {"pct", stage.pct}};
  // The keys come from the line rules' own table, so the text is always UTF-8.
  return common::json::compact(v).value_or("{}");
}

core::WindowSpec overlay_window_spec(std::string_view lang) {
  core::WindowSpec spec;
  spec.label = std::string(overlay_label);
  spec.page = "overlay.html?lang=" + query_escape(lang);
  spec.title = core::product_name;
  spec.fullscreen = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = true;
  return spec;
}

std::future<Result<void>> open_overlay_window(const core::AppHandle& app, std::string_view lang) {
  return app->create_window(overlay_window_spec(lang));
}

void emit_stage(const core::AppHandle& app, std::string_view key, int pct) {
  if (!app->has_window(overlay_label)) return;
  app->emit("stage", to_json(OverlayStage{std::string(key), pct}));
}

void close_overlay(const core::AppHandle& app) {
  if (app->has_window(overlay_label)) app->close(overlay_label);
}

std::optional<std::filesystem::path> newest_client_log(const std::filesystem::path& folder,
                                                      std::chrono::system_clock::time_point oldest) {
  std::optional<std::filesystem::path> chosen;
  std::chrono::system_clock::time_point chosen_time;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;  // a folder that cannot be listed holds no log yet
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!common::is_valid_utf8(name) || !name.starts_with("CitizenFX_log_")) continue;
    const auto created = platform::creation_time(it->path());
    if (!created || *created < oldest) continue;
    if (!chosen || *created > chosen_time) {
      chosen = it->path();
      chosen_time = *created;
    }
  }
  return chosen;
}

void follow_game_log(core::AppHandle app, std::filesystem::path folder, std::string lang) {
  follow_game_log(std::move(app), std::move(folder), std::move(lang), FollowerTimings{}, &core::client_process_running);
}

void follow_game_log(core::AppHandle app, std::filesystem::path folder, std::string lang, const FollowerTimings& timings,
                     std::function<bool()> client_running) {
  // A detached thread: nothing may leave it, or the whole program would end.
  try {
    follow(app, folder, lang, timings, client_running);
  } catch (...) {
  }
}

}  // namespace game
