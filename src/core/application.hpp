#pragma once
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace core {

struct AppState;

// A window the program opens while it runs (the loading overlay). Unset sizes leave the
// shell's defaults; the page is an embedded page, optionally with a query ("overlay.html?lang=ka").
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

// The running application as the rest of the program sees it: the shell implements it, any
// thread may use it, and copies of the handle are cheap.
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
  virtual bool has_window(std::string_view /*label*/) { return false; }
  virtual void set_title(std::string_view /*label*/, std::string /*title*/) {}
  virtual void minimize(std::string_view /*label*/) {}
  virtual void unminimize(std::string_view /*label*/) {}
  virtual void show(std::string_view /*label*/) {}
  virtual void hide(std::string_view /*label*/) {}
  virtual void focus(std::string_view /*label*/) {}
  virtual void set_always_on_top(std::string_view /*label*/, bool /*on_top*/) {}
  // Loads `url` in the window: an embedded page ("index.html") or "about:blank".
  virtual void navigate(std::string_view /*label*/, std::string /*url*/) {}
  virtual void close(std::string_view /*label*/) {}
  // Builds a window on the main thread; the future carries the outcome (an error text when the
  // label is taken or the shell cannot build it). Never wait for it on the main thread.
  virtual std::future<Result<void>> create_window(WindowSpec /*spec*/) {
    std::promise<Result<void>> p;
    p.set_value(fail("windows are not supported"));
    return p.get_future();
  }
  // The native folder dialog: blocks the calling thread until the user has chosen (the folder)
  // or cancelled (none). Runs the dialog on the main thread; never call it from there.
  virtual std::optional<std::filesystem::path> pick_folder(std::string /*title*/,
                                                           std::optional<std::filesystem::path> /*start*/) {
    return std::nullopt;
  }
};

using AppHandle = std::shared_ptr<Application>;

}  // namespace core
