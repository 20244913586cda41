#include "launcher/run.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.hpp"
#include "core/dispatcher.hpp"
#include "core/state.hpp"
#include "launcher/commands.hpp"
#include "launcher/fatal.hpp"
#include "launcher/setup.hpp"
#include "launcher/startup.hpp"
#include "pages/context.hpp"
#include "platform/webview/shell.hpp"

namespace launcher {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

bool has_arg(int argc, char** argv, std::string_view arg) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == arg) return true;
  return false;
}

}  // namespace

int run(int argc, char** argv) { return run(argc, argv, RunOptions{}); }

int run(int argc, char** argv, const RunOptions& options) {
  // Settings (with the repair of an unusable client path) and the stored session.
  StartupState st = load_startup_state();

  platform::webview::Builder builder;
  builder.plugin(platform::webview::opener_plugin());
  builder.plugin(platform::webview::dialog_plugin());
  // WebKitWebDriver starts the program with this argument; without it nothing can drive the page.
  builder.automation(has_arg(argc, argv, "--automation"));

  auto state = std::make_unique<core::AppState>();
  state->settings = std::move(st.settings);
  state->session = std::move(st.session);

  auto dispatcher = std::make_shared<core::Dispatcher>();
  register_all_commands(*dispatcher);
  if (options.extra_commands) options.extra_commands(*dispatcher);

  std::optional<platform::webview::Context> context;
  std::optional<std::string> context_error;
  auto built = platform::webview::run_on_thread_with_stack(context_stack_bytes, [&] {
    try {
      context = options.assets ? pages::generated_context(*options.assets) : pages::generated_context();
    } catch (const std::exception& ex) {
      context_error = ex.what();
    } catch (...) {
      context_error = "unknown failure";
    }
  });
  if (!built) die("unable to create thread with 8MiB stack");
  if (!context) die("marrowgate: building the application configuration failed: " + context_error.value_or("unknown failure"));

  auto shell = builder.build(std::move(*context));
  if (!shell) die("error while running Marrowgate launcher: " + shell.error());
  const core::AppHandle app = core::make_application(*shell, std::move(state));
  std::vector<std::string> args(argv, argv + argc);
  (*shell)->run(
      [dispatcher, app](std::string_view name, common::json::Value args, platform::webview::Reply reply) {
        return dispatcher->invoke(name, std::move(args), app, std::move(reply));
      },
      [app, args = std::move(args), timings = options.timings] { setup_hook(app, args, timings); });
  platform::webview::end_process(0);  // not reached: the loop ends the process itself
}

}  // namespace launcher
