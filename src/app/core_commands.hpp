#pragma once

#include "common/result.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"

// Bodies of the application core's small commands. Each takes what the dispatcher extracted; the
// locks are taken here, briefly, one at a time.
namespace app {

core::Settings get_settings(core::AppState& state);
// Writes "settings.json" first; only a successful write replaces the held record.
Result<void> save_settings(core::AppState& state, const core::Settings& settings);
// Empties the held session and deletes "session.json" (a failed delete is ignored).
void logout(core::AppState& state);
// What the page may learn of the session: the held one while valid, else the empty session.
core::Session get_session(core::AppState& state);

}  // namespace app
