// The client-log line rules: splitting loses and invents no byte besides the line ends, and every
// line's meaning is one the overlay knows, with a percent from 0 to 100 or none.
#include <string>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "game/log_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto lines = common::split_lines(text);

  // The lines are the input's own bytes in order: each starts right after the previous line's
  // end and its line feed (with one carriage return before that dropped).
  std::size_t at = 0;
  for (const auto line : lines) {
    FUZZ_CHECK(line.data() == text.data() + at);
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    at += line.size();
    if (at < size && text[at] == '\r' && at + 1 < size && text[at + 1] == '\n') ++at;
    if (at < size) {
      FUZZ_CHECK(text[at] == '\n');
      ++at;
    }
  }
  FUZZ_CHECK(at == size);

  for (const auto line : lines) {
    const auto action = game::classify_log_line(line);
    using Kind = game::LineAction::Kind;
    switch (action.kind) {
      case Kind::skip:
        FUZZ_CHECK(action.key.empty());
        break;
      case Kind::failed:
        FUZZ_CHECK(line.find("OnConnectionError:") != std::string_view::npos);
        break;
      case Kind::world:
        FUZZ_CHECK(action.pct == 100);
        break;
      case Kind::stage:
        FUZZ_CHECK(line.find("OnConnectionProgress: ") != std::string_view::npos);
        FUZZ_CHECK(action.key == "connect" || action.key == "auth" || action.key == "download" ||
                   action.key == "verify" || action.key == "mount");
        FUZZ_CHECK(action.pct >= -1 && action.pct <= 100);
        break;
    }
  }
  const int pct = game::progress_percent(text);
  FUZZ_CHECK(pct >= -1 && pct <= 100);
  if (pct >= 0) FUZZ_CHECK(text.find(" of ") != std::string_view::npos);
  return 0;
}
