#pragma once
#include <functional>
#include <map>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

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
// Native dialogs: the folder dialog of the shell. Pages get no dialog operation.
Plugin dialog_plugin();

}  // namespace platform::webview
