#include "core/clock.hpp"

namespace core {

std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000'000);
}

std::uint64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

}  // namespace core
