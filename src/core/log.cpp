#include "core/log.hpp"

#include <string>

#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "platform/files.hpp"

namespace core {

void log_line(std::string_view message) {
  try {
    std::string line = std::to_string(now_secs());
    line += ' ';
    line += message;
    line += '\n';
    (void)platform::append_file(app_dir() / "launcher.log", line);
  } catch (...) {
    // Logging must never break the work that logs.
  }
}

}  // namespace core
