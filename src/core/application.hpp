#pragma once
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/webview/shell.hpp"

namespace core {

struct AppState;

// A window the program opens while it runs (the loading overlay): the web view's own record.
using WindowSpec = platform::webview::WindowSpec;

// The running application as the rest of the program sees it: the one managed state and the
// window shell. Any thread may use it, and copies of the handle are cheap. The program's
// implementation runs on the web-view shell (make_application); tests put a recording one in
// its place. Every operation is abstract, so an implementation cannot forget one.
//
// Window operations name a window by its label ("main", "overlay"). They are carried out on the
// main thread: from the main thread at once, from any other thread later, in the order asked.
// An operation on a label that has no window does nothing; results are not reported.
class Application {
 public:
  virtual ~Application() = default;

  // The one managed state of the process.
  virtual AppState& state() = 0;
  // Sends `payload_json` (already compact JSON) under `event` to every page. Delivery happens on
  // the main thread later; a failure is dropped, never reported to the emitter.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Asks the application to end the process with `code`.
  virtual void exit(int code) = 0;

  // Whether a window with this label exists now (any thread).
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
  // label is taken or the shell cannot build it). Never wait for it on the main thread.
  virtual std::future<Result<void>> create_window(WindowSpec spec) = 0;
  // The native folder dialog: blocks the calling thread until the user has chosen (the folder)
  // or cancelled (none). Runs the dialog on the main thread; never call it from there.
  virtual std::optional<std::filesystem::path> pick_folder(std::string title,
                                                           std::optional<std::filesystem::path> start) = 0;
};

using AppHandle = std::shared_ptr<Application>;

// The program's application: owns `state` and carries every window operation to `shell`.
AppHandle make_application(std::shared_ptr<platform::webview::Shell> shell, std::unique_ptr<AppState> state);

}  // namespace core
