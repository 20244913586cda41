#include "launcher/setup.hpp"

#include "app/endpoints.hpp"
#include "common/runtime.hpp"
#include "core/product.hpp"
#include "launcher/fatal.hpp"
#include "launcher/test_switches.hpp"

namespace launcher {

bool get_main_window(const core::AppHandle& app) { return app->has_window("main"); }

void setup_hook(const core::AppHandle& app, const std::vector<std::string>& args, const SetupTimings& timings) {
  if (get_main_window(app)) app->set_title("main", core::product_name);
  // Detached: nothing keeps a handle to it, and the window does not wait for the storage.
  shared_runtime().spawn(app::refresh_endpoints());
  start_thread([app, restart = timings.restart] { game::restart_watch(app, restart); });
  start_test_switches(app, scan_test_switches(args), timings.overlay_test);
}

}  // namespace launcher
