#include "game/log_lines.hpp"

#include <cmath>

namespace game {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits as a number; long runs become very large or infinite, never wrong in
// sign, so the ratio below stays meaningful or turns into no count.
long double digits_value(std::string_view digits) {
  long double v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

int progress_percent(std::string_view text) {
  const auto of = text.find(" of ");
  if (of == std::string_view::npos) return -1;
  std::size_t n_begin = of;
  while (n_begin > 0 && is_digit(text[n_begin - 1])) --n_begin;
  std::size_t m_end = of + 4;
  while (m_end < text.size() && is_digit(text[m_end])) ++m_end;
  const std::string_view n = text.substr(n_begin, of - n_begin);
  const std::string_view m = text.substr(of + 4, m_end - (of + 4));
  if (n.empty() || m.empty()) return -1;
  const long double divisor = digits_value(m);
  if (divisor == 0) return -1;
  const long double pct = std::round(digits_value(n) / divisor * 100);
  if (std::isnan(pct)) return -1;  // two counts too long to be numbers
  return pct > 100 ? 100 : static_cast<int>(pct);
}

LineAction classify_log_line(std::string_view line) {
  using Kind = LineAction::Kind;
  if (line.find("OnConnectionError:") != std::string_view::npos) return {Kind::failed, {}, -1};
  if (line.find("LoadScreenFuncs::OnEnd") != std::string_view::npos ||
      line.find("Creating script environments for") != std::string_view::npos)
    return {Kind::world, "world", 100};
  constexpr std::string_view marker = "OnConnectionProgress: ";
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return {};
  const std::string_view r = line.substr(at + marker.size());
  const int pct = progress_percent(r);
  const char* key = nullptr;
  if (r.starts_with("Requesting authentication"))
    key = "auth";
  else if (r.starts_with("Requesting") || r.starts_with("Handshaking") || r.find("Deferring") != std::string_view::npos)
    key = "connect";
  else if (r.starts_with("Downloading"))
    key = "download";
  else if (r.starts_with("Verifying"))
    key = "verify";
  else if (r.starts_with("Mounted") || r.starts_with("Mounting"))
    key = "mount";
  if (!key) return {};
  return {Kind::stage, key, pct};
}

}  // namespace game
