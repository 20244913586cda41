#include "game/guard.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "core/log.hpp"
#include "core/process_probes.hpp"
#include "core/product.hpp"
#include "platform/processes.hpp"
#include "platform/x11/icon_file.hpp"

namespace game {

using platform::x11::Connection;
using platform::x11::Window;

std::atomic<bool> guard_active{false};
std::atomic<Window> game_window{0};
std::atomic<std::shared_ptr<const platform::x11::Icon>> game_icon;

namespace {

std::once_flag test_name_once;
std::string test_name_storage;
std::atomic<const std::string*> test_name{nullptr};

bool start_blocker(const GuardTimings& timings) {
  auto body = [timings] { f8_blocker(timings); };
  if (timings.start_thread) return timings.start_thread(body);
  try {
    std::thread(body).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// What follows a successful claim: the icon, then the blocker. False when the guard cannot go on;
// the claim is then released, or no later launch could ever guard again.
bool begin(const std::optional<std::filesystem::path>& icon_path, const GuardTimings& timings) {
  if (icon_path) {
    auto icon = platform::x11::load_icon_file(*icon_path);
    game_icon.store(icon ? std::make_shared<const platform::x11::Icon>(std::move(*icon)) : nullptr);
  }
  if (!start_blocker(timings)) {
    core::log_line("game-window guard: no thread could be started for the F8 blocker; the guard ends");
    guard_active.store(false);
    return false;
  }
  return true;
}

std::optional<Connection> open_display() {
  auto x = Connection::open();
  if (!x) {
    core::log_line("game-window guard: no X display (" + x.error() +
                  "); game windows are not branded and F8 is not blocked");
    return std::nullopt;
  }
  return std::move(*x);
}

void branding_pass(std::optional<Connection>& x) {
  if (!x) return;
  try {
    for (Window w : x->client_windows()) brand_game_window(*x, w);
    x->sync();
  } catch (const std::exception&) {
    // Out of memory in one pass: the next pass tries again.
  }
}

}  // namespace

bool set_guard_test_process_name(std::string name) {
  bool first = false;
  std::call_once(test_name_once, [&] {
    test_name_storage = std::move(name);
    test_name.store(&test_name_storage);
    first = true;
  });
  return first;
}

const std::string* guard_test_process_name() { return test_name.load(); }

bool is_game_process(std::string_view name, const std::string* test_name_value) {
  if (test_name_value) return name == *test_name_value;
  return name == "marrowgate.exe" || core::is_game_image(name);
}

bool is_game_process(std::string_view name) { return is_game_process(name, guard_test_process_name()); }

std::string window_process_name(Connection& x, Window w) {
  auto pid = x.window_pid(w);
  if (!pid) return {};
  auto name = platform::process_image_name(*pid);
  return name ? common::to_lower_ascii(*name) : std::string();
}

void brand_game_window(Connection& x, Window w) {
  if (!x.viewable(w) || x.owned(w)) return;
  std::string name = window_process_name(x, w);
  if (!is_game_process(name)) return;
  if (x.title(w) != core::product_name) x.set_title(w, core::product_name);
  if (auto icon = game_icon.load()) x.set_icon(w, *icon);
  if (core::is_game_image(name)) game_window.store(w);
}

void launch_watcher(std::optional<std::filesystem::path> icon_path, const GuardTimings& timings) {
  std::this_thread::sleep_for(timings.start_delay);
  if (guard_active.exchange(true)) return;
  if (!begin(icon_path, timings)) return;
  auto x = open_display();
  const int check_every = std::max(1, timings.client_check_every);
  for (long pass = 1;; ++pass) {
    branding_pass(x);
    std::this_thread::sleep_for(timings.pass);
    if (pass % check_every == 0 && !core::client_process_running()) break;
  }
  x.reset();
  guard_active.store(false);
}

void guard_test_thread(std::optional<std::filesystem::path> icon_path, const GuardTimings& timings) {
  if (guard_active.exchange(true)) return;
  if (!begin(icon_path, timings)) return;
  auto x = open_display();
  for (;;) {
    branding_pass(x);
    std::this_thread::sleep_for(timings.pass);
  }
}

}  // namespace game
