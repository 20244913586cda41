#include "game/log_lines.hpp"


namespace game {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_leading_zeros(std::string_view digits) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Whether a >= b, for runs of digits without leading zeros.
bool at_least(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a >= b;
}

using Wide = unsigned __int128;

Wide value_of(std::string_view digits) {
  Wide v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Divisors are cut to this many leading digits, so that 200 N + M stays within 128 bits; only
// counts far beyond anything a client writes are cut, and their percent moves by far less than
// one.
constexpr std::size_t max_divisor_digits = 36;

}  // namespace

int progress_percent(std::string_view text) {
  const auto of = text.find(" of ");
  if (of == std::string_view::npos) return -1;
  std::size_t n_begin = of;
  while (n_begin > 0 && is_digit(text[n_begin - 1])) --n_begin;
  std::size_t m_end = of + 4;
  while (m_end < text.size() && is_digit(text[m_end])) ++m_end;
  const std::string_view n_run = text.substr(n_begin, of - n_begin);
  const std::string_view m_run = text.substr(of + 4, m_end - (of + 4));
  if (n_run.empty() || m_run.empty()) return -1;
  std::string_view n = without_leading_zeros(n_run);
  std::string_view m = without_leading_zeros(m_run);
  if (m.empty()) return -1;
  if (at_least(n, m)) return 100;
  if (m.size() > max_divisor_digits) {
    const std::size_t cut = m.size() - max_divisor_digits;
    m.remove_suffix(cut);
    n.remove_suffix(n.size() > cut ? cut : n.size());
  }
  // N / M x 100 to the nearest integer, halves up, in whole numbers: a floating-point quotient
  // lands just below an exact half as often as not ("21 of 40" would give 52).
  const Wide nv = value_of(n), mv = value_of(m);
  return static_cast<int>((200 * nv + mv) / (2 * mv));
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
