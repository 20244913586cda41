#include "app/setup.hpp"

#include "shell/context.hpp"

namespace app {

bool get_main_window(const AppHandle& app) { return app->has_window("main"); }

void setup_hook(const AppHandle& app) {
  if (get_main_window(app)) app->set_title("main", shell::product_name);
}

}  // namespace app
