#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "launcher/setup.hpp"
#include "launcher/test_switches.hpp"
#include "platform/webview/main_thread.hpp"
#include "support/recording_app.hpp"

namespace {

// From here on this process can create no thread or process at all. Root is not held to the
// task limit, so it first becomes an ordinary user; a limit of none leaves no room whatever else
// runs as that user.
void forbid_new_threads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
}

struct ThreadCase {
  const char* what;
  // The shared runtime was made before (as by an earlier part of the hook), so that the attempt
  // reaches the thread after it.
  bool runtime_made;
  std::function<void(const core::AppHandle&)> start;
};

TEST(SetupHook, AThreadItCannotCreateEndsTheProgram) {
  // A child started afresh, in which the test's own environment holds: the leak check at the end
  // would need a thread of its own, which the limit forbids.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);

  const std::vector<std::string> args = {"/usr/bin/marrowgate"};
  const std::vector<ThreadCase> cases = {
      {"the shared runtime's workers", false, [&](const core::AppHandle& app) { launcher::setup_hook(app, args); }},
      {"the restart watcher", true, [&](const core::AppHandle& app) { launcher::setup_hook(app, args); }},
      {"the guard test",
       true,
       [](const core::AppHandle& app) {
         launcher::TestSwitches s;
         s.guard_name = "notepad.exe";
         launcher::start_test_switches(app, s);
       }},
      {"the overlay test",
       true,
       [](const core::AppHandle& app) {
         launcher::TestSwitches s;
         s.overlay_lang = "ka";
         launcher::start_test_switches(app, s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto attempt = [&c] {
      if (c.runtime_made) {
        // Its threads are stopped again at once: the endpoints refresh it is given must not run.
        common::Runtime::shared().shutdown();
      }
      core::AppHandle app = std::make_shared<testsupport::RecordingApp>();
      forbid_new_threads();
      // As the shell calls the hook: whatever it throws is caught there and written to stderr.
      platform::webview::run_guarded([&] { c.start(app); });
      std::fputs("the launcher runs on\n", stderr);
      std::_Exit(0);
    };
    EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(101),
                "^error while running Marrowgate launcher: unable to create thread: Resource temporarily unavailable\n$");
  }
}

}  // namespace
