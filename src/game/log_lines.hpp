#pragma once
#include <string>
#include <string_view>
#include <vector>

// What the client's log lines mean to the loading overlay. The rules rely only on a few markers
// the client writes; every test is case-sensitive and works on the raw bytes (the markers are
// ASCII, so bytes that are not UTF-8 can neither make nor break one).
namespace game {

struct LineAction {
  enum class Kind {
    skip,    // nothing for the overlay
    stage,   // a connection stage with its percent
    world,   // the world is loading: the connection is done
    failed,  // the connection failed
  };
  Kind kind = Kind::skip;
  std::string key;  // for `stage`: "connect", "auth", "download", "verify" or "mount"
  int pct = -1;     // for `stage`: 0 to 100, or -1 when the line carries no usable count
};

LineAction classify_log_line(std::string_view line);

// The percent of a progress text ("Mounted lc_hud (97 of 100)" gives 97): the digits right
// before and right after its first " of "; -1 when either run is empty or the divisor is 0;
// rounded half away from zero (exactly, whatever the counts' length) and capped at 100.
int progress_percent(std::string_view text);

}  // namespace game
