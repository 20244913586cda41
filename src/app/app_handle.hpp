#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace app {

struct AppState;

// The running application as the rest of the program sees it: the shell implements it, any
// thread may use it, and copies of the handle are cheap.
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
};

using AppHandle = std::shared_ptr<Application>;

}  // namespace app
