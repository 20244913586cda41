#pragma once
#include "account/session.hpp"
#include "app/settings.hpp"

namespace app {

// What the program holds before its window exists.
struct StartupState {
  Settings settings;
  account::Session session;
};

// Loads the settings (defaults on any failure, nothing written), clears and saves an unusable
// stored client path (a failed save is ignored), and reads the stored session (the empty
// session on any failure, the file left untouched).
StartupState load_startup_state();

}  // namespace app
