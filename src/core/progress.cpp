#include "core/progress.hpp"

#include <cmath>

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

}  // namespace core
