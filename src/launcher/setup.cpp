#include "launcher/setup.hpp"

#include "app/endpoints.hpp"
#include "common/runtime.hpp"
#include "core/product.hpp"

namespace launcher {

bool get_main_window(const core::AppHandle& app) { return app->has_window("main"); }

void setup_hook(const core::AppHandle& app) {
  if (get_main_window(app)) app->set_title("main", core::product_name);
  // Detached: nothing keeps a handle to it, and the window does not wait for the storage.
  common::Runtime::shared().spawn(app::refresh_endpoints());
}

}  // namespace launcher
