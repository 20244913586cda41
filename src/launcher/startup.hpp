#pragma once
#include "core/session.hpp"
#include "core/settings.hpp"

namespace launcher {

// What the program holds before its window exists.
struct StartupState {
  core::Settings settings;
  core::Session session;
};

// Loads the settings (defaults on any failure, nothing written), clears and saves an unusable
// stored client path (a failed save is ignored), and reads the stored session (the empty
// session on any failure, the file left untouched).
StartupState load_startup_state();

}  // namespace launcher
