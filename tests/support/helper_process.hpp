#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/processes.hpp"

// A second process of a test's own, for what one process cannot show about itself: a writer
// killed with SIGKILL at an awkward moment, a process with limits of its own. A helper is a
// function of the test program; the program is started again and runs only that function (in the
// environment of the test that started it, not in a fresh home) and ends with its answer.
namespace testsupport {

using HelperMain = int (*)();

// Registers `main` under `name`; declare one at namespace scope of a test file.
struct Helper {
  Helper(const char* name, HelperMain main);
};

// Starts this test program as the helper `name` with the test's environment plus `env`.
platform::ChildProcess start_helper(const std::string& name,
                                    std::vector<std::pair<std::string, std::string>> env = {});

// For main(): when this process was started as a helper, runs it and answers its exit code.
bool started_as_helper(int& exit_code);

}  // namespace testsupport
