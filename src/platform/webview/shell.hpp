#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/application.hpp"
#include "core/dispatcher.hpp"
#include "core/state.hpp"
#include "platform/webview/context.hpp"

// The desktop web-view shell over GTK 3 and WebKitGTK: windows by label on the main thread, the
// embedded pages served from memory under their policy, the page-side object, the launcher's
// commands routed to the dispatcher, the shell's own page-side operations under the grant, and
// the application handle that any thread may use.
namespace platform::webview {

// A page-side operation of a plug-in: gets the call's arguments, answers a value or an error text.
using Operation = std::function<Result<common::json::Value>(const common::json::Value& args)>;

struct Plugin {
  std::string name;
  // Runs in every page after the core page-side object is set up, with `api` (the object being
  // built, frozen afterwards) and `shell(op, args)` in scope.
  std::string page_script;
  std::map<std::string, Operation, std::less<>> operations;
};

// The URL opener: `opener.open_url` and the page script that hands link clicks (target
// "_blank", or Ctrl or Shift held) on http, https, mailto and tel URLs to the system.
Plugin opener_plugin();
// Native dialogs: the folder dialog of the application handle. Pages get no dialog operation.
Plugin dialog_plugin();

// Handles one command call; answers false for a name that is no command.
using InvokeHandler =
    std::function<bool(std::string_view name, common::json::Value args, const core::AppHandle& app, core::Reply reply)>;
using SetupHook = std::function<void(const core::AppHandle& app)>;

class Shell;

class App {
 public:
  explicit App(std::shared_ptr<Shell> shell);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  core::AppHandle handle() const;
  // Runs the window event loop on the calling (main) thread: creates the configured windows,
  // calls the set-up hook once, and ends the process when the last window has closed.
  [[noreturn]] void run();

 private:
  std::shared_ptr<Shell> m_shell;
};

class Builder {
 public:
  Builder();
  ~Builder();
  // Plug-ins in the order their page scripts run.
  Builder& plugin(Plugin p);
  Builder& manage(std::unique_ptr<core::AppState> state);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Lets WebKitWebDriver control the main window (the program was started with --automation).
  Builder& automation(bool allowed);
  // Initialises GTK (fails without a display) and prepares the web context.
  Result<std::unique_ptr<App>> build(Context context);

 private:
  struct Parts;
  std::unique_ptr<Parts> m_parts;
};

// Ends the process at once with `code`, without running destructors of static objects (threads
// of the runtime may still be using them). Leak checking of sanitizer builds still runs.
[[noreturn]] void end_process(int code);

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it. Fails when the
// thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace platform::webview
