#pragma once

namespace app {

// The program: start-up, then the window event loop for the rest of the process's life.
int run(int argc, char** argv);

}  // namespace app
