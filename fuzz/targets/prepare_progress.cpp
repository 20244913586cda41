// The preparation progress file: whatever its bytes, a reading has no number that is not a
// number, writes back as lines that read as the same reading, and turns into an event with a
// known phase and a non-zero total.
#include <cmath>
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "game/prepare.hpp"

namespace {

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool same_number(double a, double b) { return a == b || (std::isinf(a) && std::isinf(b) && (a > 0) == (b > 0)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto p = game::parse_prepare_progress(text);
  for (double v : {p.done, p.total, p.bps, p.pct}) FUZZ_CHECK(!std::isnan(v));
  if (p.stage) FUZZ_CHECK(p.stage->find('\n') == std::string::npos);

  // Infinity has no decimal spelling; a huge exponent stands for it.
  auto spelled = [](double v) {
    if (std::isinf(v)) return std::string(v > 0 ? "1e99999" : "-1e99999");
    return number_text(v);
  };
  std::string again = "done=" + spelled(p.done) + "\ntotal=" + spelled(p.total) + "\r\nbps = " + spelled(p.bps) +
                      "\npct=" + spelled(p.pct) + "\n";
  if (p.stage) again = "stage=" + *p.stage + "\n" + again;
  const auto q = game::parse_prepare_progress(again);
  FUZZ_CHECK(q.stage == p.stage);
  FUZZ_CHECK(same_number(q.done, p.done) && same_number(q.total, p.total));
  FUZZ_CHECK(same_number(q.bps, p.bps) && same_number(q.pct, p.pct));

  const auto event = game::to_client_progress(p);
  FUZZ_CHECK(event.phase == "game_download" || event.phase == "game_done" || event.phase == "game_patch" ||
             event.phase == "game_verify");
  FUZZ_CHECK(event.total > 0);
  if (event.phase != "game_download") FUZZ_CHECK(event.total == 10000 && event.eta == 0);

  // The whole input as one number: accepted only as a number, never as not-a-number.
  if (auto v = game::parse_decimal(text)) FUZZ_CHECK(!std::isnan(*v));
  return 0;
}
