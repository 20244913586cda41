#include <gtest/gtest.h>

#include <memory>

#include "support/temp_env.hpp"

// Every test program runs inside its own temporary home, whatever a test forgets to set.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto env = std::make_unique<testsupport::IsolatedEnv>();
  int rc = RUN_ALL_TESTS();
  env.reset();
  return rc;
}
