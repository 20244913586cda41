#pragma once
#include <string_view>

namespace core {

// Appends "<seconds> <message>\n" to the data folder's "launcher.log". Never fails towards the
// caller: a line that cannot be written is lost. Never pass a token or a code to it.
void log_line(std::string_view message);

}  // namespace core
