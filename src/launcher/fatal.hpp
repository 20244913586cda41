#pragma once
#include <functional>
#include <string>

namespace common {
class Runtime;
}

// How the launcher stops when it cannot run as it was built: one line on the standard error
// stream and exit code 101. Nothing is cleaned up; what was started ends with the process.
namespace launcher {

[[noreturn]] void die(const std::string& line);

// Starts `body` on a thread of its own that is neither named nor joined. A thread the system
// refuses ends the program with "error while running Marrowgate launcher: unable to create
// thread: " and the system's text: a launcher that runs on without its restart watcher, or a test
// switch that never starts, would look as if all were well.
void start_thread(std::function<void()> body);

// The shared runtime, created on first use; when its worker threads cannot be created the program
// ends in the same way.
common::Runtime& shared_runtime();

}  // namespace launcher
