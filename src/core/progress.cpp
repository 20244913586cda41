#include "core/progress.hpp"

#include <cmath>
#include <limits>

namespace core {

common::json::Value to_json(const ClientProgress& p) {
  common::json::Value v = common::json::Value::object();
  v["phase"] = p.phase;
  v["done"] = p.done;
  v["total"] = p.total;
  v["speed"] = std::isfinite(p.speed) ? common::json::Value(p.speed) : common::json::Value(nullptr);
  v["eta"] = p.eta;
  return v;
}

void emit_client_progress(const AppHandle& app, const ClientProgress& progress) {
  if (!app) return;
  try {
    auto text = common::json::compact(to_json(progress));
    if (text) app->emit("client-progress", std::move(*text));
  } catch (...) {
    // Progress reporting must never break the work that reports.
  }
}

std::uint64_t eta_seconds(std::uint64_t total, std::uint64_t done, double speed) {
  if (!(speed > 1.0)) return 0;
  const double left = static_cast<double>(total > done ? total - done : 0) / speed;
  // 2^64 as a double: every value below it converts exactly enough.
  constexpr double limit = 18446744073709551616.0;
  return left >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(left);
}

}  // namespace core
