// Runs the guard of the guard-test switch for one process name until it is killed, as the
// launcher does when started with that switch: the name lower-cased, the icon file optional.
#include <filesystem>
#include <optional>

#include "common/text.hpp"
#include "game/guard.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  game::set_guard_test_process_name(common::to_lower_ascii(argv[1]));
  std::optional<std::filesystem::path> icon;
  if (argc > 2) icon = argv[2];
  game::guard_test_thread(icon);
  // Only when another guard ran, which cannot happen in a process of its own.
  return 1;
}
