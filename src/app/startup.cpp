#include "app/startup.hpp"

namespace app {

StartupState load_startup_state() {
  StartupState st;
  st.settings = load_settings();
  if (!st.settings.client_path.empty() && client_path_unusable(st.settings.client_path)) {
    st.settings.client_path.clear();
    (void)write_settings(st.settings);
  }
  st.session = account::load_stored_session();
  return st;
}

}  // namespace app
