#pragma once
#include <functional>

namespace core {
class Dispatcher;
}
namespace pages {
struct AssetTable;
}

namespace launcher {

// What a program built around the launcher's start-up may add: test and benchmark programs run the
// very same start-up with commands of their own and their own pages beside the program's.
struct RunOptions {
  std::function<void(core::Dispatcher&)> extra_commands;
  const pages::AssetTable* assets = nullptr;  // the program's own table when none
};

// The program: start-up, then the window event loop for the rest of the process's life.
int run(int argc, char** argv);
int run(int argc, char** argv, const RunOptions& options);

}  // namespace launcher
