#pragma once
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "core/application.hpp"

namespace core {

// Payload of "client-progress", the one progress channel from long native work to the page.
struct ClientProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double speed = 0;  // bytes per second; null on the wire when not finite
  std::uint64_t eta = 0;
};

common::json::Value to_json(const ClientProgress& p);

// Seconds left for what remains of `total` after `done` at `speed` bytes per second: 0 while the
// speed is unknown (not above 1 B/s, or not a number), the largest value past it.
std::uint64_t eta_seconds(std::uint64_t total, std::uint64_t done, double speed);

// Emits "client-progress" to every page; never fails towards the caller.
void emit_client_progress(const AppHandle& app, const ClientProgress& progress);

}  // namespace core
