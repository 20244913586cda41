#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// application/x-www-form-urlencoded, both ways, as browsers and OAuth2 peers speak it.
namespace account::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A–Z, a–z, 0–9 and "*-._" as they are, a space as "+", every other byte as "%XX" (upper-case).
std::string encode(std::string_view text);
// name=value pairs, each encoded, joined by "&" in the given order.
std::string encode_pairs(const Pairs& pairs);

// Splits at "&" (empty pieces skipped), cuts each piece at its first "=", reads "+" as a space and
// "%XX" as that byte; the bytes are then read as UTF-8 with every invalid sequence replaced by
// U+FFFD. Pairs come back in their order of appearance, repeats included.
Pairs parse(std::string_view query);

}  // namespace account::form
