/*
 * Carries calls from pages to the program. Every message from the invoke or shell handler must be
 * one JSON object text. Its answer goes through a Reply, which wraps the result in the
 * {"ok"}/{"err"} envelope and delivers it on the main thread. Invoke calls go to the command hook.
 * Shell calls first pass check_grant and then run_operation, which serves the built-in window
 * operations itself and looks up any other name in the plug-ins' operation tables.
 */
#include <algorithm>

#include "platform/webview/gtk_shell.hpp"
#include "platform/webview/main_thread.hpp"

namespace platform::webview {

namespace {

std::string escape_json(std::string_view text) {
  // The replace handler turns invalid UTF-8 in the text into replacement characters instead of
  // throwing, so the envelope stays valid JSON.
  return common::json::Value(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reply envelope the page-side object unpacks.
std::string envelope(const Result<std::string>& r) {
  // `r` is already JSON text and is pasted in unquoted: a result of [1,2] becomes {"ok":[1,2]}.
  // Error text is escaped instead: {"err":"bad"}.
  if (r) return "{\"ok\":" + *r + "}";
  return "{\"err\":" + escape_json(r.error()) + "}";
}

// Where a call from the page came from: the message must be one JSON text holding an object.
Result<common::json::Value> read_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return fail("invalid call: the message is not a JSON text");
  GChars text(jsc_value_to_string(value));
  // A null string from the script engine is parsed as empty text.
  auto v = common::json::parse_strict(text ? text.get() : "");
  if (!v) return fail("invalid call: " + v.error());
  if (!v->is_object()) return fail("invalid call: the message is not an object");
  return v;
}

}  // namespace

Reply GtkShell::make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  struct Box {
    ReplyPtr reply;
    GPtr<JSCContext> context;
  };
  // The reply and the script context are WebKit objects and may be released on the main thread
  // only. The last copy of this callback often ends on the worker thread that answered, after the
  // answer itself went to the main thread: the box is deleted there in every case.
  std::shared_ptr<Box> box(new Box, [](Box* b) { post_main([b] { delete b; }); });
  // Both the reply and the context are referenced here, because the answer may come later from
  // another thread, after this message handler has returned.
  box->reply.reset(webkit_script_message_reply_ref(reply));
  box->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  // The Reply may be called on any thread. The envelope text is built on the caller's thread,
  // while the script value is made and returned on the main thread.
  return [box](Result<std::string> result) {
    post_main([box, text = envelope(result)] {
      GPtr<JSCValue> v(jsc_value_new_string(box->context.get(), text.c_str()));
      webkit_script_message_reply_return_value(box->reply.get(), v.get());
    });
  };
}

void GtkShell::handle_invoke(Window&, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  Reply reply = make_reply(raw_reply, value);
  auto msg = read_message(value);
  // A malformed message is answered at once, so the page's promise rejects with this error text.
  if (!msg) return reply(fail(msg.error()));
  auto cmd = msg->find("cmd");
  if (cmd == msg->end() || !cmd->is_string()) return reply(fail("invalid call: the command name is missing"));
  const std::string name = cmd->get<std::string>();
  common::json::Value args = common::json::Value::object();
  // Without "args", the command gets an empty object. The value is moved because the message is
  // not read again.
  if (auto a = msg->find("args"); a != msg->end()) args = std::move(*a);
  // When there is no hook, or the hook answers false, the call fails as "Command <name> not
  // found". Otherwise `reply` was handed to the hook to answer.
  if (!m_on_command || !m_on_command(name, std::move(args), reply)) reply(fail("Command " + name + " not found"));
}

// All three must hold: the window's label is listed, its current page lies under page_origin, and
// the operation is listed. For example, a listed window showing about:blank fails on the page.
Result<void> GtkShell::check_grant(const Window& w, const std::string& op, const common::json::Value& args) const {
  const Grant& g = m_context.grant;
  const char* uri = webkit_web_view_get_uri(w.view);
  bool window_ok = std::find(g.windows.begin(), g.windows.end(), w.label) != g.windows.end();
  // A view that has no URI yet fails this test.
  bool page_ok = uri && std::string_view(uri).starts_with(page_origin);
  bool op_ok = std::find(g.operations.begin(), g.operations.end(), op) != g.operations.end();
  if (!window_ok || !page_ok || !op_ok)
    return fail("shell operation `" + op + "` is not allowed in window `" + w.label + "`");
  if (op == ops::open_url) {
    auto it = args.is_object() ? args.find("url") : args.end();
    // Args that are not an object, or a missing or non-string "url", become "", which is then
    // checked against the patterns like any other URL.
    std::string url = (args.is_object() && it != args.end() && it->is_string()) ? it->get<std::string>() : "";
    if (!url_matches(url, g.url_patterns)) return fail("opener.open_url: `" + url + "` is not allowed");
  }
  return {};
}

// Built-in window operations answer JSON null. Any other name is looked up in the plug-ins in
// order, and the first plug-in that has it answers.
Result<common::json::Value> GtkShell::run_operation(Window& w, const std::string& op, const common::json::Value& args) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (op == ops::minimize) {
    gtk_window_iconify(win);
  } else if (op == ops::close) {
    gtk_window_close(win);
  } else if (op == ops::toggle_maximize) {
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
  } else if (op == ops::start_dragging) {
    // Button 1, with the position and time stored in the window's press fields, starts the move.
    gtk_window_begin_move_drag(win, 1, static_cast<gint>(w.press_x), static_cast<gint>(w.press_y), w.press_time);
  } else {
    for (auto& p : m_plugins)
      if (auto it = p.operations.find(op); it != p.operations.end()) return it->second(args);
    return fail("shell operation `" + op + "` is not available");
  }
  return nullptr;
}

void GtkShell::handle_shell(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  Reply reply = make_reply(raw_reply, value);
  auto msg = read_message(value);
  if (!msg) return reply(fail(msg.error()));
  auto op = msg->find("op");
  if (op == msg->end() || !op->is_string()) return reply(fail("invalid call: the operation name is missing"));
  const std::string name = op->get<std::string>();
  common::json::Value args = common::json::Value::object();
  if (auto a = msg->find("args"); a != msg->end()) args = *a;
  if (auto g = check_grant(w, name, args); !g) return reply(fail(g.error()));
  Result<common::json::Value> out = fail("shell operation failed");
  try {
    // A throwing operation, a plug-in one for instance, is answered with the exception's text as
    // the error.
    out = run_operation(w, name, args);
  } catch (const std::exception& ex) {
    out = fail(ex.what());
  }
  // A successful value is sent as compact JSON text, which envelope pastes in as is.
  reply(out ? common::json::compact(*out) : Result<std::string>(fail(out.error())));
}

// GLib callbacks: no exception leaves them.

gboolean GtkShell::on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* w = static_cast<Window*>(data);
  // run_guarded prints any exception rather than letting it unwind into WebKit. TRUE marks the
  // message handled; make_reply holds its own reference to the reply.
  run_guarded([&] { w->shell->handle_invoke(*w, value, reply); });
  return TRUE;
}

gboolean GtkShell::on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* w = static_cast<Window*>(data);
  run_guarded([&] { w->shell->handle_shell(*w, value, reply); });
  return TRUE;
}

}  // namespace platform::webview
