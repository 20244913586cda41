#pragma once
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/application.hpp"
#include "core/progress.hpp"

// The preparation run: the client checks, downloads and patches the base game in a mode of its
// own while the launcher turns its progress file into "client-progress" events.
namespace game {

// The progress file's name in the data folder.
inline constexpr const char* prepare_progress_name = "prepare-progress.txt";
// A progress file is a few short lines; a longer one is not read at all.
inline constexpr std::size_t max_progress_bytes = 64 * 1024;

// One reading of the progress file. Numbers that are missing or unreadable are 0.
struct PrepareProgress {
  std::optional<std::string> stage;
  double done = 0;
  double total = 0;
  double bps = 0;
  double pct = 0;
};

// Lines of "key=value" (cut at the first "=", both sides trimmed); the later of two equal keys
// wins; other keys and lines without "=" are skipped.
PrepareProgress parse_prepare_progress(std::string_view text);
// A decimal number as the client writes it; none when the text is not one.
std::optional<double> parse_decimal(std::string_view text);
// A count from a number: the fraction dropped, 0 for a negative number or not-a-number, the
// largest count beyond the range.
std::uint64_t to_count(double v);
// The event for one reading.
core::ClientProgress to_client_progress(const PrepareProgress& p);

// How long the run waits; the defaults are the program's, tests shorten them.
struct PrepareTimings {
  std::chrono::milliseconds poll{250};           // between looks at the client and its file
  int client_wait_tries = 40;                     // looks for a client still running, before the start
  std::chrono::milliseconds client_wait{250};     // between those looks
  std::chrono::milliseconds verify_hold{2000};    // a first "verify" this early is not shown
};

// The command `prepare_game`: null (nothing) when the run ended well or a game already runs, else
// the error text ("client_not_found", "spawn_failed: …", "prepare_cancelled", "prepare_failed: Some(N)").
asio::awaitable<Result<void>> prepare_game(core::AppHandle app, PrepareTimings timings);
inline asio::awaitable<Result<void>> prepare_game(core::AppHandle app) {
  return prepare_game(std::move(app), PrepareTimings{});
}

}  // namespace game
