#include "common/text.hpp"

#include <algorithm>

namespace common {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

namespace {

// Whether `seq` (one to three bytes) is exactly the UTF-8 form of one White_Space character.
// Each such form begins with an ASCII or a lead byte, so it is never the tail of another
// character: a form found at either end of the text, valid or not around it, is that character.
bool is_white_space_form(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  switch (seq.size()) {
    case 1:
      return (b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20;
    case 2:  // U+0085, U+00A0
      return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
    case 3:
      if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
      if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
      if (b(0) != 0xE2) return false;
      if (b(1) == 0x81) return b(2) == 0x9F;  // U+205F
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF);
    default:
      return false;
  }
}

std::size_t white_space_at_front(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (is_white_space_form(s.substr(0, n))) return n;
  return 0;
}

std::size_t white_space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (is_white_space_form(s.substr(s.size() - n))) return n;
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  while (auto n = white_space_at_front(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (auto n = white_space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> split_white_space(std::string_view s) {
  // A white-space form begins with an ASCII or a lead byte, never inside another character, so
  // testing at every byte finds exactly the white space.
  std::vector<std::string> words;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (auto n = white_space_at_front(s.substr(i))) {
      if (i > start) words.emplace_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (s.size() > start) words.emplace_back(s.substr(start));
  return words;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

namespace {

// The length of the well-formed character at the front of `s` (positive), or the negated length
// of the maximal subpart of an ill-formed one (at least one byte). `s` is not empty.
int next_character(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  int len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= len; ++i) {
    if (static_cast<std::size_t>(i) >= size) return -i;
    unsigned b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -i;
  }
  return len + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    int n = next_character(s);
    if (n < 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    int n = next_character(s);
    if (n > 0) {
      out.append(s.substr(0, static_cast<std::size_t>(n)));
    } else {
      out += "\xEF\xBF\xBD";
      n = -n;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

std::string_view first_characters(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (; n > 0 && at < s.size(); --n) {
    int len = next_character(s.substr(at));
    at += static_cast<std::size_t>(len < 0 ? -len : len);
  }
  return s.substr(0, at);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace common
