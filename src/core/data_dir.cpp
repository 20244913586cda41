#include "core/data_dir.hpp"

#include <system_error>

#include "platform/folders.hpp"

namespace core {

std::filesystem::path app_dir() {
  std::filesystem::path base = platform::roaming_app_data().value_or(".");
  std::filesystem::path dir = base / "Marrowgate";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows up in the caller's own file operation
  return dir;
}

}  // namespace core
