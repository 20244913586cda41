#include "app/setup.hpp"

#include "app/endpoints.hpp"
#include "common/runtime.hpp"
#include "shell/context.hpp"

namespace app {

bool get_main_window(const AppHandle& app) { return app->has_window("main"); }

void setup_hook(const AppHandle& app) {
  if (get_main_window(app)) app->set_title("main", shell::product_name);
  // Detached: nothing keeps a handle to it, and the window does not wait for the storage.
  common::Runtime::shared().spawn(refresh_endpoints());
}

}  // namespace app
