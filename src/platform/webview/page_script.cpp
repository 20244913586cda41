/*
 * Builds the script injected into every page. core_head defines the bridge: calls to the two
 * message handlers, event listeners and drag regions. page_script fills its placeholders with the
 * handler names and the drag attribute, appends each plug-in's script in its own block, and closes
 * with core_tail, which freezes the api onto window.__MGX__. A second run in the same page returns
 * at once. event_script makes the line that emit evaluates to deliver an event.
 */
#include "platform/webview/page_script.hpp"

#include "common/json.hpp"
#include "platform/webview/plugins.hpp"

namespace platform::webview {

namespace {

// Replies arrive as a JSON envelope: {"ok": value} or {"err": "text"}, so that the page sees
// the error text itself as the rejection value.
constexpr const char* core_head = R"JS((() => {
  'use strict';
  if (window.__MGX__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const call = (handler, message) => {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handlers[handler].postMessage(text).then((reply) => {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    });
  };
  const invoke = (cmd, args) => call('@INVOKE@', { cmd, args: args === undefined ? {} : args });
  const shell = (op, args) => call('@SHELL@', { op, args: args === undefined ? {} : args });

  const listeners = new Map();
  let nextListener = 1;
  const listen = (event, callback) => {
    if (typeof callback !== 'function') return Promise.reject('listen: the callback is not a function');
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(() => {
      const m = listeners.get(event);
      if (m) m.delete(id);
    });
  };
  Object.defineProperty(window, '__MGX_EVENT__', {
    value: (event, payload) => {
      const m = listeners.get(event);
      if (!m) return;
      for (const cb of Array.from(m.values())) {
        try {
          cb({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });

  const api = {
    invoke,
    listen,
    shell,
    window: Object.freeze({
      minimize: () => shell('window.minimize'),
      close: () => shell('window.close'),
      startDragging: () => shell('window.start_dragging'),
      toggleMaximize: () => shell('window.toggle_maximize'),
    }),
  };

  // A press on a drag region moves the window once the pointer moves; a double press toggles
  // maximise. Only the element carrying the attribute counts, not its children (buttons).
  let dragArmed = false;
  const ignore = () => {};
  window.addEventListener('mousedown', (e) => {
    const t = e.target;
    dragArmed = false;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute('@DRAG@')) return;
    e.preventDefault();
    if (e.detail === 2) shell('window.toggle_maximize').catch(ignore);
    else dragArmed = true;
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!dragArmed) return;
    dragArmed = false;
    if (e.buttons & 1) shell('window.start_dragging').catch(ignore);
  }, true);
  window.addEventListener('mouseup', () => { dragArmed = false; }, true);
)JS";

// Plug-in blocks sit between head and tail inside the same function, so they can use invoke, shell
// and api and add to api before it is frozen here.
constexpr const char* core_tail = R"JS(
  Object.defineProperty(window, '__MGX__', { value: Object.freeze(api) });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not scanned again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

// Made once, in the shell's constructor, from the plug-ins in their given order.
std::string page_script(const std::vector<Plugin>& plugins) {
  std::string s = core_head;
  replace_all(s, "@INVOKE@", invoke_handler_name);
  replace_all(s, "@SHELL@", shell_handler_name);
  replace_all(s, "@DRAG@", drag_region_attribute);
  for (const auto& p : plugins) {
    if (p.page_script.empty()) continue;
    // Each plug-in gets a brace block, so its let and const names cannot clash with the core's or
    // another plug-in's.
    s += "\n  // plug-in " + p.name + "\n  {\n" + p.page_script + "\n  }\n";
  }
  s += core_tail;
  return s;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The event name as a JSON string is a JavaScript string literal; the payload is compact JSON,
  // which is a JavaScript expression.
  std::string name = common::json::Value(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The guard makes a page without the bridge, such as about:blank, ignore the call. Event
  // "progress" with payload {"n":1} gives: window.__MGX_EVENT__ &&
  // window.__MGX_EVENT__("progress", {"n":1});
  return "window.__MGX_EVENT__ && window.__MGX_EVENT__(" + name + ", " + std::string(payload_json) + ");";
}

}  // namespace platform::webview
