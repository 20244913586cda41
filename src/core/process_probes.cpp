#include "core/process_probes.hpp"

#include <string>

#include "common/text.hpp"
#include "platform/processes.hpp"

namespace core {

bool is_game_image(std::string_view image_name) {
  std::string n = common::to_lower_ascii(image_name);
  return n.find("gameprocess") != std::string::npos || n.find("gtaprocess") != std::string::npos;
}

bool is_client_image(std::string_view image_name) {
  std::string n = common::to_lower_ascii(image_name);
  return n == "marrowgate.exe" || n.starts_with("marrowgate_") || is_game_image(n);
}

bool game_process_running() { return platform::any_process(is_game_image).value_or(false); }

bool client_process_running() { return platform::any_process(is_client_image).value_or(true); }

}  // namespace core
