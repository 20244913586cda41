#include "launcher/test_switches.hpp"

#include <thread>

#include "client/move.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/data_dir.hpp"
#include "game/guard.hpp"
#include "game/overlay.hpp"
#include "launcher/fatal.hpp"
#include "pages/app_icon.hpp"
#include "platform/files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/folders.hpp"

namespace launcher {

namespace {

// The value after the first `name`; none when the switch is missing or the last argument.
// `present` tells the two apart.
std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name, bool* present) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (present) *present = true;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

TestSwitches scan_test_switches(const std::vector<std::string>& all) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i == 0 || common::is_valid_utf8(all[i])) args.push_back(all[i]);

  TestSwitches s;
  if (auto name = switch_value(args, "--guard-test", nullptr)) s.guard_name = common::to_lower_ascii(*name);
  s.move_destination = switch_value(args, "--move-test", nullptr);
  bool overlay = false;
  auto lang = switch_value(args, "--overlay-test", &overlay);
  if (overlay) s.overlay_lang = lang.value_or("ka");
  return s;
}

void start_test_switches(const core::AppHandle& app, const TestSwitches& switches,
                         const OverlayTestTimings& overlay_timings) {
  if (switches.guard_name) {
    game::set_guard_test_process_name(*switches.guard_name);
    const auto icon = core::app_dir() / "app.ico";
    (void)platform::write_file_atomic(icon, pages::app_icon());
    // The guard is given the file even when it could not be written: it then brands titles only.
    start_thread([icon] { game::guard_test_thread(icon); });
  }
  if (switches.move_destination) {
    // The move runs without a page: nothing may call commands while the folder changes hands.
    if (app->has_window("main")) {
      app->hide("main");
      app->navigate("main", "about:blank");
    }
    shared_runtime().spawn(client::move_test_task(app, *switches.move_destination));
  }
  if (switches.overlay_lang)
    start_thread([app, lang = *switches.overlay_lang, overlay_timings] { overlay_test_thread(app, lang, overlay_timings); });
}

std::filesystem::path overlay_test_folder() {
  return platform::temp_dir().value_or(std::filesystem::path("/tmp")) / "mgx-overlay-test";
}

void overlay_test_thread(core::AppHandle app, std::string lang, const OverlayTestTimings& timings) {
  overlay_test_thread(std::move(app), std::move(lang), timings,
                      [](core::AppHandle a, std::filesystem::path folder, std::string l) {
                        std::thread([a = std::move(a), folder = std::move(folder), l = std::move(l)] {
                          game::follow_game_log(a, folder, l);
                        }).detach();
                      });
}

void overlay_test_thread(core::AppHandle app, std::string lang, const OverlayTestTimings& timings,
                         const std::function<void(core::AppHandle, std::filesystem::path, std::string)>& start_follower) {
  try {
    if (timings.before_start) timings.before_start();
    const auto folder = overlay_test_folder();
    // The name lies in the shared temporary folder, where another user may have made it first: a
    // link or a folder of theirs is neither followed nor emptied, and the test then writes nothing.
    if (!platform::ensure_private_folder(folder)) return;
    // Ours: what an earlier run left in it goes, links themselves and never what they name.
    std::vector<std::filesystem::path> left;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      left.push_back(it->path());
    for (const auto& path : left) (void)platform::remove_tree(path);
    start_follower(app, folder, lang);
    std::this_thread::sleep_for(timings.first_line);
    std::string written;
    for (std::string_view line : overlay_test_log) {
      written.append(line);
      written += '\n';
      (void)platform::write_file_atomic(folder / "CitizenFX_log_test.log", written);
      std::this_thread::sleep_for(timings.between);
    }
  } catch (...) {
    // A detached thread: nothing may leave it.
  }
}

}  // namespace launcher
