#pragma once
#include <chrono>
#include <cstdint>

namespace core {

// Whole seconds since 1970 from the system clock; 0 for any moment before 1970.
std::uint64_t now_secs();
std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point t);

}  // namespace core
