#pragma once
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview/context.hpp"
#include "platform/webview/plugins.hpp"

// The desktop web-view shell: windows by label, the embedded pages served from memory under
// their policy, the page-side object, page calls handed to the command hook, the shell's own
// page-side operations under the grant, and events to every page. It knows nothing of the
// program it hosts: commands are names with JSON arguments, replies are texts.
namespace platform::webview {

// A window the program opens while it runs (the loading overlay). Unset sizes leave the shell's
// defaults; the page is an embedded page, optionally with a query ("overlay.html?lang=ka").
struct WindowSpec {
  std::string label;
  std::string page;
  std::string title;
  std::optional<int> width;
  std::optional<int> height;
  bool center = false;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
};

// Carries one reply to the page: compact JSON on success, the error text on failure. Any thread
// may call it, exactly once per call; the shell answers the page on the main thread.
using Reply = std::function<void(Result<std::string> reply)>;
// A page called the command `name` with `args` (the call's JSON value, an empty object when the
// page sent none). Runs on the main thread; answers false, without replying, for a name that is
// no command, and the shell then rejects the call with "Command NAME not found".
using CommandHook = std::function<bool(std::string_view name, common::json::Value args, Reply reply)>;
// Runs once on the main thread when the loop has started and the configured windows exist.
using ReadyHook = std::function<void()>;

// The running shell. Any thread may use it.
//
// Window operations name a window by its label ("main", "overlay"). They are carried out on the
// main thread: from the main thread at once, from any other thread later, in the order asked.
// An operation on a label that has no window does nothing; results are not reported.
class Shell {
 public:
  virtual ~Shell() = default;

  // Sends `payload_json` (already compact JSON) under `event` to every page. Delivery happens on
  // the main thread later; a payload that is not JSON, or a failed delivery, is dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Ends the process with `code` on the main thread.
  virtual void exit(int code) = 0;

  // Whether a window with this label exists now.
  virtual bool has_window(std::string_view label) = 0;
  virtual void set_title(std::string_view label, std::string title) = 0;
  virtual void minimize(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void set_always_on_top(std::string_view label, bool on_top) = 0;
  // Loads `url` in the window: an embedded page ("index.html") or "about:blank".
  virtual void navigate(std::string_view label, std::string url) = 0;
  virtual void close(std::string_view label) = 0;
  // Builds a window on the main thread; the future carries the outcome (an error text when the
  // label is taken or the window cannot be built). Never wait for it on the main thread.
  virtual std::future<Result<void>> create_window(WindowSpec spec) = 0;
  // The native folder dialog (with the dialog plug-in): blocks the calling thread until the user
  // has chosen (the folder) or cancelled (none). Runs the dialog on the main thread; called from
  // there, or without the plug-in, it answers none at once.
  virtual std::optional<std::filesystem::path> pick_folder(std::string title,
                                                           std::optional<std::filesystem::path> start) = 0;

  // Runs the window event loop on the calling (main) thread: creates the configured windows,
  // calls `on_ready` once, hands every page call to `on_command`, and ends the process when the
  // last window has closed.
  [[noreturn]] virtual void run(CommandHook on_command, ReadyHook on_ready) = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  // Plug-ins in the order their page scripts run.
  Builder& plugin(Plugin p);
  // Lets WebKitWebDriver control the main window (the program was started with --automation).
  Builder& automation(bool allowed);
  // Initialises GTK (fails without a display) and prepares the web context.
  Result<std::shared_ptr<Shell>> build(Context context);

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
