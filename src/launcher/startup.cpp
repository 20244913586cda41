#include "launcher/startup.hpp"

namespace launcher {

StartupState load_startup_state() {
  StartupState st;
  st.settings = core::load_settings();
  if (!st.settings.client_path.empty() && core::client_path_unusable(st.settings.client_path)) {
    st.settings.client_path.clear();
    (void)core::write_settings(st.settings);
  }
  st.session = core::load_stored_session();
  return st;
}

}  // namespace launcher
