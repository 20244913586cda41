#include "app/run.hpp"

#include <cstdio>

#include "app/startup.hpp"

namespace app {

int run(int, char**) {
  StartupState st = load_startup_state();
  (void)st;
  std::fputs("marrowgate: the window shell is not part of this build yet\n", stderr);
  return 1;
}

}  // namespace app
