#pragma once
#include <string>
#include <vector>

namespace platform::webview {

struct Plugin;

// Names of the script-message handlers that carry page calls to the native side.
inline constexpr const char* invoke_handler_name = "mgx_invoke";
inline constexpr const char* shell_handler_name = "mgx_shell";
// The attribute that makes an element a window drag region.
inline constexpr const char* drag_region_attribute = "data-mgx-drag-region";

// The user script injected at the start of every page: the global object `window.__MGX__`
// with `invoke(cmd, args)`, `listen(event, callback)`, `shell(op, args)` and `window`
// (minimize, close, startDragging, toggleMaximize), extended by the plug-ins' scripts, plus the
// drag-region handling and the event entry point that the native side calls.
std::string page_script(const std::vector<Plugin>& plugins);

// The script that delivers one event to a page.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace platform::webview
