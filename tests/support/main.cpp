#include <gtest/gtest.h>

#include <memory>

#include "support/helper_process.hpp"
#include "support/temp_env.hpp"

// Every test program runs inside its own temporary home, whatever a test forgets to set. A helper
// process runs in the home of the test that started it.
int main(int argc, char** argv) {
  if (int code = 0; testsupport::started_as_helper(code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  auto env = std::make_unique<testsupport::IsolatedEnv>();
  int rc = RUN_ALL_TESTS();
  env.reset();
  return rc;
}
