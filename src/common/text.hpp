#pragma once
#include <string>
#include <string_view>

namespace common {

// JSON white space and the usual ASCII blanks; what "trimmed" means for every text read from disk.
bool is_space(char c);
std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool ends_with_ci(std::string_view s, std::string_view suffix);
// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace common
