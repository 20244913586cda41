#include "game/prepare.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/core_commands.hpp"
#include "client/client_dir.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/data_dir.hpp"
#include "core/page_errors.hpp"
#include "core/process_probes.hpp"
#include "core/state.hpp"
#include "game/client_start.hpp"
#include "platform/files.hpp"

namespace game {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number of this form lies beyond the largest double (rather than below the smallest):
// its decimal magnitude is positive.
bool too_large(std::string_view mantissa, long exponent) {
  long magnitude = 0;
  auto point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    magnitude = static_cast<long>(whole.size() - lead);
  } else if (point != std::string_view::npos) {
    std::string_view frac = mantissa.substr(point + 1);
    std::size_t first = frac.find_first_not_of('0');
    if (first == std::string_view::npos) return false;
    magnitude = -static_cast<long>(first);
  }
  return magnitude + exponent > 0;
}

void remove_progress_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // digits [. digits] | . digits, then an optional exponent: nothing else (no "inf", no hex).
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::string_view mantissa = s.substr(0, i);
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    bool exp_negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp_negative = s[j++] == '-';
    std::size_t exp_start = j;
    while (j < s.size() && is_digit(s[j])) {
      if (exponent < 100000) exponent = exponent * 10 + (s[j] - '0');
      ++j;
    }
    if (j == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
    i = j;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range)
    value = too_large(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  else if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return negative ? -value : value;
}

std::uint64_t to_count(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // 2^64 is exactly representable; anything at or above it is out of range.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

PrepareProgress parse_prepare_progress(std::string_view text) {
  PrepareProgress p;
  for (std::string_view line : common::split_lines(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = common::trim(line.substr(0, eq));
    std::string_view value = common::trim(line.substr(eq + 1));
    auto number = [&] { return parse_decimal(value).value_or(0.0); };
    if (key == "stage")
      p.stage = std::string(value);
    else if (key == "done")
      p.done = number();
    else if (key == "total")
      p.total = number();
    else if (key == "bps")
      p.bps = number();
    else if (key == "pct")
      p.pct = number();
  }
  return p;
}

core::ClientProgress to_client_progress(const PrepareProgress& p) {
  const std::uint64_t scaled_pct = to_count(p.pct * 100.0);
  const std::string stage = p.stage.value_or("");
  core::ClientProgress out;
  out.done = scaled_pct;
  out.total = 10000;
  if (stage == "download") {
    out.phase = "game_download";
    const std::uint64_t done = to_count(p.done), total = to_count(p.total);
    if (total > 0) {
      out.done = done;
      out.total = total;
    }
    out.speed = p.bps;
    if (p.bps > 1.0) out.eta = to_count(static_cast<double>(total > done ? total - done : 0) / p.bps);
  } else if (stage == "done") {
    out.phase = "game_done";
  } else if (stage == "patch") {
    out.phase = "game_patch";
  } else {
    out.phase = "game_verify";
  }
  return out;
}

asio::awaitable<Result<void>> prepare_game(core::AppHandle app, PrepareTimings timings) {
  if (core::game_process_running()) co_return Result<void>{};
  for (int i = 0; i < timings.client_wait_tries && core::client_process_running(); ++i) {
    auto waiting = common::sleep_for(timings.client_wait);
    co_await std::move(waiting);
  }

  const core::Settings settings = app::get_settings(app->state());
  auto exe = client::find_client_exe(settings.client_path);
  if (!exe) co_return core::page_error::failure(core::page_error::client_not_found);
  const auto folder = client_folder_of(*exe);
  write_citizenfx_ini(folder, settings.gta_path, path_form_for(*exe));

  const auto progress_file = core::app_dir() / prepare_progress_name;
  remove_progress_file(progress_file);
  auto child = platform::spawn(client_spawn_options(*exe, {"-b" + std::string(game_build), "-mgxprepare"}, progress_file));
  if (!child) co_return core::page_error::failure(core::page_error::spawn_failed, child.error());

  bool forwarded = false;
  std::string last_content;
  std::optional<std::string> last_stage;
  const auto started = std::chrono::steady_clock::now();
  std::optional<int> exit_code;
  while (!exit_code) {
    auto waiting = common::sleep_for(timings.poll);
    co_await std::move(waiting);
    auto polled = child->poll();
    if (!polled) co_return fail(polled.error());
    exit_code = *polled;

    auto content = platform::read_plain_file(progress_file, max_progress_bytes);
    if (!content || !common::is_valid_utf8(*content) || *content == last_content) continue;
    last_content = std::move(*content);
    const PrepareProgress parsed = parse_prepare_progress(last_content);
    const bool held_back = parsed.stage == "verify" && !forwarded &&
                           std::chrono::steady_clock::now() - started < timings.verify_hold;
    if (!held_back) {
      core::emit_client_progress(app, to_client_progress(parsed));
      forwarded = true;
    }
    last_stage = parsed.stage.value_or("");
  }

  remove_progress_file(progress_file);
  if (*exit_code == 3) co_return core::page_error::failure(core::page_error::prepare_cancelled);
  if (*exit_code != 0)
    co_return core::page_error::failure(core::page_error::prepare_failed, "Some(" + std::to_string(*exit_code) + ")");
  if (forwarded && (!last_stage || last_stage->empty() || *last_stage == "done" || *last_stage == "verify")) {
    core::ClientProgress finished;
    finished.phase = "game_done";
    finished.done = 1;
    finished.total = 1;
    core::emit_client_progress(app, finished);
  }
  co_return Result<void>{};
}

}  // namespace game
