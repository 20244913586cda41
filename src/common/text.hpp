#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The ASCII blanks (tab, line feed, vertical tab, form feed, carriage return, space), for formats
// whose white space is ASCII only.
bool is_space(char c);
// `s` without the Unicode white space (the White_Space characters, U+0085, U+00A0, U+3000 and the
// like among them) at either end, for folders, versions, addresses and every other text a person
// may have typed or pasted. `s` is UTF-8; bytes that are not stay, and nothing is read beyond `s`.
std::string_view trim(std::string_view s);
// `s` without that white space at its start only.
std::string_view trim_start(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool ends_with_ci(std::string_view s, std::string_view suffix);
// `s` as well-formed UTF-8: every ill-formed stretch becomes U+FFFD, one for each maximal
// subpart of a sequence (as the Unicode standard recommends), so that a byte that cannot begin a
// character is one replacement and a sequence cut short is one.
std::string utf8_lossy(std::string_view s);
// The first `n` characters (Unicode scalar values) of the well-formed UTF-8 text `s`.
std::string_view first_characters(std::string_view s, std::size_t n);
// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The words of `s`: the runs of bytes between Unicode white space (the characters `trim` drops),
// in order, with no quoting or escaping, so a quote is part of its word. None for a blank text.
std::vector<std::string> split_white_space(std::string_view s);

// Splits text into lines: at line feeds, a carriage return before a line feed dropped; a last
// piece without a line feed is a line of its own, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace common
