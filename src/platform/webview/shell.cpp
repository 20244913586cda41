/*
 * Runs the program's windows on GTK and WebKit and bridges their pages to native code. Builder
 * collects plug-ins, state and handlers; build initialises GTK, records the calling thread as the
 * main thread and creates the Shell, and App::run enters the GTK main loop. Shell implements
 * core::Application: calls from any thread are forwarded through post_main, m_windows is touched
 * only on the main thread, and m_labels mirrors its keys under a mutex. Each page posts JSON
 * messages to two handlers: invoke calls go to the invoke handler, while shell operations pass the
 * grant check and then run built-in window actions or plug-in operations.
 */
#include "platform/webview/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/webview/page_script.hpp"

namespace platform::webview {

namespace {

// Owns one reference to a GObject; null is allowed and skipped.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Frees strings returned by GLib and JavaScriptCore calls.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

// Owns one reference to a reply so it can be answered after the message signal has returned.
struct ReplyDeleter {
  void operator()(WebKitScriptMessageReply* r) const {
    if (r) webkit_script_message_reply_unref(r);
  }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyDeleter>;

// init registers this scheme as secure and CORS-enabled; page_origin is the prefix that
// navigation_allowed and check_grant require of a page URI.
constexpr const char* page_scheme = "mgx";
constexpr std::string_view page_origin = "mgx://localhost/";

// Set once by Builder::build after GTK starts; until then it is a default id, which matches no
// thread, so on_main_thread is false everywhere.
std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Catches every exception and writes its message to standard error, so callers continue as if `fn`
// had returned.
void run_guarded(const std::function<void()>& fn) {
  // Nothing may unwind through GLib.
  try {
    fn();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "marrowgate: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "marrowgate: unknown failure on the main thread\n");
  }
}

// Runs `fn` on the main thread: at once when called there, else queued to the main loop in the
// order of the calls.
void post_main(std::function<void()> fn) {
  // On the main thread the call runs inline and has finished when post_main returns; from other
  // threads it only queues.
  if (on_main_thread()) {
    run_guarded(fn);
    return;
  }
  // GLib owns the boxed function from here; the destroy notify deletes it once the source is
  // removed, which G_SOURCE_REMOVE does after one run.
  auto box = std::make_unique<std::function<void()>>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        run_guarded(*static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      box.release(), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Produces a quoted JSON string literal: the text a"b gives "a\"b". Invalid UTF-8 is replaced
// instead of throwing.
std::string escape_json(std::string_view text) {
  return common::json::Value(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reply envelope the page-side object unpacks.
std::string envelope(const Result<std::string>& r) {
  // The success text is spliced in raw and must already be JSON: "42" gives {"ok":42}, while an
  // error x gives {"err":"x"}.
  if (r) return "{\"ok\":" + *r + "}";
  return "{\"err\":" + escape_json(r.error()) + "}";
}

// A prefix test on the page origin, plus the exact URI about:blank.
bool navigation_allowed(std::string_view uri) { return uri.starts_with(page_origin) || uri == "about:blank"; }

// An embedded page ("overlay.html?lang=ka", "/index.html") as a URI of the page scheme; a URI with
// a scheme of its own passes only when it may be loaded at all.
std::optional<std::string> page_uri(std::string_view page) {
  if (navigation_allowed(page)) return std::string(page);
  auto colon = page.find(':');
  auto slash = page.find_first_of("/?#");
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(page_origin) + std::string(page);
}

// Where a call from the page came from: the message must be one JSON text holding an object.
Result<common::json::Value> read_message(JSCValue* value) {
  // Any non-string value is refused before parsing; a null conversion is parsed as the empty text.
  if (!jsc_value_is_string(value)) return fail("invalid call: the message is not a JSON text");
  GChars text(jsc_value_to_string(value));
  auto v = common::json::parse_strict(text ? text.get() : "");
  if (!v) return fail("invalid call: " + v.error());
  if (!v->is_object()) return fail("invalid call: the message is not an object");
  return v;
}

// Weak, so its address is null unless a leak sanitizer runtime provides it.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

}  // namespace

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // The leak check runs only when that runtime is present; _Exit then skips atexit handlers and
  // static destructors.
  if (&__lsan_do_leak_check) __lsan_do_leak_check();
  std::_Exit(code);
}

// Held through shared_ptr; queued work captures shared_from_this(), so the Shell outlives every
// task still waiting in the main loop.
class Shell : public core::Application, public std::enable_shared_from_this<Shell> {
 public:
  // One toplevel window with its view. The press fields hold the last primary-button press so
  // start_dragging can begin the move there, and `content` keeps the user content manager alive
  // while signals stay connected to it.
  struct Window {
    Shell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // owned by GTK as a toplevel
    WebKitWebView* view = nullptr;
    GPtr<WebKitUserContentManager> content;
    double press_x = 0, press_y = 0;
    guint32 press_time = GDK_CURRENT_TIME;
  };

  // m_script is built from m_plugins in the initializer list, which works only because m_plugins
  // is declared before m_script.
  Shell(Context context, std::vector<Plugin> plugins, std::unique_ptr<core::AppState> state, InvokeHandler invoke,
        SetupHook setup, bool automation)
      : m_context(std::move(context)),
        m_plugins(std::move(plugins)),
        m_state(std::move(state)),
        m_invoke(std::move(invoke)),
        m_setup(std::move(setup)),
        m_automation(automation),
        m_script(page_script(m_plugins)) {}

  // Needs GTK initialised and runs on the main thread from build; a null state is replaced by a
  // default one. Sandboxing and scheme registration happen before any view exists.
  Result<void> init() {
    if (!m_state) m_state = std::make_unique<core::AppState>();
    m_web_context.reset(webkit_web_context_new());
    if (!m_web_context) return fail("the web context could not be created");
    webkit_web_context_set_sandbox_enabled(m_web_context.get(), TRUE);
    webkit_web_context_register_uri_scheme(m_web_context.get(), page_scheme, &Shell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    // Automation is enabled only when the builder asked for it; sessions then attach to the window
    // labelled "main".
    if (m_automation) {
      webkit_web_context_set_automation_allowed(m_web_context.get(), TRUE);
      g_signal_connect(m_web_context.get(), "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
    }
    if (m_context.window_icon_png) load_icon(*m_context.window_icon_png);
    return {};
  }

  // start is queued at high priority so the configured windows are created as soon as the loop
  // runs; if gtk_main returns, the process ends with code 0.
  [[noreturn]] void run() {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
          static_cast<Shell*>(p)->start();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    end_process(0);
  }

  // --- core::Application ---

  core::AppState& state() override { return *m_state; }

  void emit(std::string_view event, std::string payload_json) override {
    // The payload is spliced into script code, so anything that is not strict JSON is dropped
    // without notice.
    if (!common::json::parse_strict(payload_json)) return;  // only JSON may reach the page as code
    // The script is built on the caller's thread and then evaluated in every open window.
    post_main([self = shared_from_this(), script = event_script(event, payload_json)] {
      for (auto& [label, w] : self->m_windows)
        webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
  }

  void exit(int code) override {
    // Off the main thread this is queued behind earlier posted work; on the main thread the
    // process ends at once.
    post_main([code] { end_process(code); });
  }

  bool has_window(std::string_view label) override {
    // m_windows may only be read on the main thread, so other threads use the mirrored label set;
    // a window appears here only after create has succeeded.
    std::lock_guard lock(m_labels_mutex);
    return m_labels.contains(std::string(label));
  }

  void set_title(std::string_view label, std::string title) override {
    // Like every on_window call, this is queued and does nothing if no window has the label when
    // it runs.
    on_window(label, [title = std::move(title)](Window& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
  }
  void minimize(std::string_view label) override {
    on_window(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  void unminimize(std::string_view label) override {
    on_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  void show(std::string_view label) override {
    on_window(label, [](Window& w) { gtk_widget_show(w.window); });
  }
  void hide(std::string_view label) override {
    on_window(label, [](Window& w) { gtk_widget_hide(w.window); });
  }
  void focus(std::string_view label) override {
    on_window(label, [](Window& w) {
      gtk_window_present(GTK_WINDOW(w.window));
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  void set_always_on_top(std::string_view label, bool on_top) override {
    on_window(label, [on_top](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top); });
  }
  void navigate(std::string_view label, std::string url) override {
    // The URI is resolved on the caller's thread; a page that is not embedded leaves the view
    // unchanged.
    on_window(label, [uri = page_uri(url)](Window& w) {
      if (uri) webkit_web_view_load_uri(w.view, uri->c_str());
    });
  }
  void close(std::string_view label) override {
    on_window(label, [](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }

  std::future<Result<void>> create_window(core::WindowSpec spec) override {
    // The promise is shared so the queued task can fulfil it; when called on the main thread, the
    // future is already ready on return.
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    post_main([self = shared_from_this(), spec = std::move(spec), done] {
      WindowConfig c;
      c.label = spec.label;
      c.page = spec.page;
      c.title = spec.title;
      // A missing size becomes -1, and create then sets no default size because it requires both
      // sides to be above zero.
      c.width = spec.width.value_or(-1);
      c.height = spec.height.value_or(-1);
      c.center = spec.center;
      c.fullscreen = spec.fullscreen;
      c.decorations = spec.decorations;
      c.resizable = spec.resizable;
      c.always_on_top = spec.always_on_top;
      c.skip_taskbar = spec.skip_taskbar;
      c.visible = spec.visible;
      c.focused = spec.focused;
      done->set_value(self->create(c));
    });
    return fut;
  }

  std::optional<std::filesystem::path> pick_folder(std::string title,
                                                   std::optional<std::filesystem::path> start) override {
    // Without a plug-in named "dialog" no dialog is shown. On the main thread it also refuses,
    // because waiting there for the queued dialog would block the loop that must show it.
    bool have_dialogs = false;
    for (const auto& p : m_plugins) have_dialogs = have_dialogs || p.name == "dialog";
    if (!have_dialogs || on_main_thread()) return std::nullopt;
    auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto fut = chosen->get_future();
    post_main([self = shared_from_this(), title = std::move(title), start = std::move(start), chosen] {
      self->show_folder_dialog(title, start, chosen);
    });
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the dialog went away without an answer
    }
  }

 private:
  using FolderPromise = std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>;

  void start() {
    // Windows from the context are created in order; the first failure prints its error and ends
    // the process with code 101, before the setup hook runs.
    for (const auto& c : m_context.windows) {
      if (auto r = create(c); !r) {
        std::fprintf(stderr, "error while running Marrowgate launcher: %s\n", r.error().c_str());
        end_process(101);
      }
    }
    // The setup hook runs only after all configured windows exist, with its exceptions contained.
    if (m_setup) run_guarded([&] { m_setup(shared_from_this()); });
  }

  void on_window(std::string_view label, std::function<void(Window&)> fn) {
    // The label is copied and looked up when the task runs, so a window closed in between is
    // skipped.
    post_main([self = shared_from_this(), label = std::string(label), fn = std::move(fn)] {
      auto it = self->m_windows.find(label);
      if (it != self->m_windows.end()) fn(*it->second);
    });
  }

  void load_icon(const std::string& png) {
    // The loader is written and then closed; a failure at either step frees the error and leaves
    // no icon. The pixbuf belongs to the loader, so it gets its own reference before the loader is
    // released.
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
              gdk_pixbuf_loader_close(loader.get(), &error);
    if (error) g_error_free(error);
    if (!ok) return;  // no default icon, no message
    if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get())) m_icon.reset(GDK_PIXBUF(g_object_ref(pix)));
  }

  Result<void> create(const WindowConfig& c) {
    // Empty or duplicate labels, and pages that page_uri refuses, fail before any GTK object is
    // made.
    if (c.label.empty()) return fail("a window needs a label");
    if (m_windows.contains(c.label)) return fail("a window labelled `" + c.label + "` already exists");
    const auto uri = page_uri(c.page);
    if (!uri) return fail("`" + c.page + "` is not an embedded page");
    // Heap-allocated so the pointer passed to the signal handlers stays valid after the unique_ptr
    // moves into m_windows.
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = c.label;

    w->content.reset(webkit_user_content_manager_new());
    // Injected into the top frame only, at document start, so the page object exists before any
    // page script runs.
    WebKitUserScript* script =
        webkit_user_script_new(m_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), script);
    webkit_user_script_unref(script);
    // Both handlers expect replies; each signal is connected with its handler name as the detail
    // and the Window as data.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), invoke_handler_name, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), shell_handler_name, nullptr);
    g_signal_connect(w->content.get(), (std::string("script-message-with-reply-received::") + invoke_handler_name).c_str(),
                     G_CALLBACK(&Shell::on_invoke_message), w.get());
    g_signal_connect(w->content.get(), (std::string("script-message-with-reply-received::") + shell_handler_name).c_str(),
                     G_CALLBACK(&Shell::on_shell_message), w.get());

    GPtr<WebKitSettings> settings(webkit_settings_new());
    // Developer tools and script-opened windows are off for every view.
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

    // Only the window labelled "main" is marked as automation-controlled, which matches the view
    // that on_automation_create_view hands out.
    const bool automated = m_automation && c.label == "main";
    // A driven program reports its pages' console (script errors, refused loads) on its standard
    // output, where the end-to-end tests read it; a player's program prints nothing.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), m_automation ? TRUE : FALSE);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(), "user-content-manager",
                                           w->content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                           automated ? TRUE : FALSE, nullptr));
    // decide-policy needs no data because the policy depends only on the URI; close and
    // button-press get the Window.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), nullptr);
    g_signal_connect(w->view, "close", G_CALLBACK(&Shell::on_view_close), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Shell::on_button_press), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, c.title.c_str());
    // Sizes from create_window default to -1 and are skipped here, leaving GTK's own size.
    if (c.width > 0 && c.height > 0) gtk_window_set_default_size(win, c.width, c.height);
    // Minimum size hints are set when either bound is given; the missing bound becomes 0.
    if (c.min_width || c.min_height) {
      GdkGeometry hints{};
      hints.min_width = c.min_width.value_or(0);
      hints.min_height = c.min_height.value_or(0);
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(win, c.decorations);
    gtk_window_set_resizable(win, c.resizable);
    if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(win, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
    gtk_window_set_accept_focus(win, TRUE);
    if (m_icon) gtk_window_set_icon(win, m_icon.get());
    // The container takes the view, so the view lives as long as the window.
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    // Destroy removes the Window from both maps and may end the process.
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Shell::on_window_destroy), w.get());

    // The page load starts before the window is shown; focus is taken only for visible windows
    // that asked to be focused.
    webkit_web_view_load_uri(w->view, uri->c_str());
    if (c.fullscreen) gtk_window_fullscreen(win);
    if (c.maximized) gtk_window_maximize(win);
    gtk_widget_show(GTK_WIDGET(w->view));
    if (c.visible) {
      gtk_widget_show(w->window);
      if (c.focused) {
        gtk_window_present(win);
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
      }
    }
    {
      // The label is mirrored only after every step has succeeded, and then the Window moves into
      // m_windows.
      std::lock_guard lock(m_labels_mutex);
      m_labels.insert(c.label);
    }
    m_windows.emplace(c.label, std::move(w));
    return {};
  }

  void show_folder_dialog(const std::string& title, const std::optional<std::filesystem::path>& start,
                          FolderPromise chosen) {
    // The dialog is parented on the window labelled "main" when one exists, else it has no parent.
    GtkWindow* parent = nullptr;
    if (auto it = m_windows.find("main"); it != m_windows.end()) parent = GTK_WINDOW(it->second->window);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
    // The promise is boxed as signal data; the destroy notify frees the box when the handler is
    // disconnected, at the latest when the dialog is destroyed.
    auto box = std::make_unique<FolderPromise>(std::move(chosen));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&Shell::on_folder_response), box.release(),
        [](gpointer p, GClosure*) { delete static_cast<FolderPromise*>(p); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  }

  // --- page calls ---

  // Carries one reply back to the page; may be called on any thread, answers on the main thread.
  core::Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
    // The box keeps a reply reference and the message's JavaScript context alive, so the callback
    // can be stored, copied and called later from any thread.
    struct Box {
      ReplyPtr reply;
      GPtr<JSCContext> context;
    };
    auto box = std::make_shared<Box>();
    box->reply.reset(webkit_script_message_reply_ref(reply));
    box->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    return [box](Result<std::string> result) {
      // The envelope is built on the calling thread; the string value is created and returned to
      // the page on the main thread.
      post_main([box, text = envelope(result)] {
        GPtr<JSCValue> v(jsc_value_new_string(box->context.get(), text.c_str()));
        webkit_script_message_reply_return_value(box->reply.get(), v.get());
      });
    };
  }

  void handle_invoke(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    core::Reply reply = make_reply(raw_reply, value);
    auto msg = read_message(value);
    // Malformed messages are answered with an error at once.
    if (!msg) return reply(fail(msg.error()));
    auto cmd = msg->find("cmd");
    if (cmd == msg->end() || !cmd->is_string()) return reply(fail("invalid call: the command name is missing"));
    const std::string name = cmd->get<std::string>();
    // Arguments default to an empty object when the message has none.
    common::json::Value args = common::json::Value::object();
    if (auto a = msg->find("args"); a != msg->end()) args = std::move(*a);
    (void)w;
    // The invoke handler returns false for commands it does not take; it receives the reply and
    // may answer later.
    if (!m_invoke || !m_invoke(name, std::move(args), shared_from_this(), reply))
      reply(fail("Command " + name + " not found"));
  }

  Result<void> check_grant(const Window& w, const std::string& op, const common::json::Value& args) const {
    // All three conditions must hold: the window's label is listed, its current page is under the
    // page origin, and the operation is listed.
    const Grant& g = m_context.grant;
    const char* uri = webkit_web_view_get_uri(w.view);
    bool window_ok = std::find(g.windows.begin(), g.windows.end(), w.label) != g.windows.end();
    bool page_ok = uri && std::string_view(uri).starts_with(page_origin);
    bool op_ok = std::find(g.operations.begin(), g.operations.end(), op) != g.operations.end();
    if (!window_ok || !page_ok || !op_ok)
      return fail("shell operation `" + op + "` is not allowed in window `" + w.label + "`");
    // For the URL operation the URL must also match a pattern; a missing or non-string url is
    // tested as the empty text.
    if (op == ops::open_url) {
      auto it = args.is_object() ? args.find("url") : args.end();
      std::string url = (args.is_object() && it != args.end() && it->is_string()) ? it->get<std::string>() : "";
      if (!url_matches(url, g.url_patterns)) return fail("opener.open_url: `" + url + "` is not allowed");
    }
    return {};
  }

  Result<common::json::Value> run_operation(Window& w, const std::string& op, const common::json::Value& args) {
    // Built-in window actions come first and answer JSON null; other names go to the plug-ins in
    // registration order, and the first one that has the operation wins.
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
      // Uses the position and time of the last primary-button press, so dragging starts from where
      // the page was clicked.
      gtk_window_begin_move_drag(win, 1, static_cast<gint>(w.press_x), static_cast<gint>(w.press_y), w.press_time);
    } else {
      for (auto& p : m_plugins)
        if (auto it = p.operations.find(op); it != p.operations.end()) return it->second(args);
      return fail("shell operation `" + op + "` is not available");
    }
    return nullptr;
  }

  void handle_shell(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    core::Reply reply = make_reply(raw_reply, value);
    auto msg = read_message(value);
    if (!msg) return reply(fail(msg.error()));
    auto op = msg->find("op");
    if (op == msg->end() || !op->is_string()) return reply(fail("invalid call: the operation name is missing"));
    const std::string name = op->get<std::string>();
    common::json::Value args = common::json::Value::object();
    if (auto a = msg->find("args"); a != msg->end()) args = *a;
    // The grant is checked before anything runs, and a refusal is answered as an error.
    if (auto g = check_grant(w, name, args); !g) return reply(fail(g.error()));
    // Starts as a failure, so an exception from the operation still produces an error reply
    // carrying its message.
    Result<common::json::Value> out = fail("shell operation failed");
    try {
      out = run_operation(w, name, args);
    } catch (const std::exception& ex) {
      out = fail(ex.what());
    }
    // Success is sent as compact JSON text, which envelope splices in as the ok value.
    reply(out ? common::json::compact(*out) : Result<std::string>(fail(out.error())));
  }

  // --- GLib callbacks (no exception leaves them) ---

  static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    run_guarded([&] { w->shell->handle_invoke(*w, value, reply); });
    // Returning TRUE tells WebKit that the reply will be given, here through make_reply.
    return TRUE;
  }

  static gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    run_guarded([&] { w->shell->handle_shell(*w, value, reply); });
    return TRUE;
  }

  // A missing path is read as "/"; an absent serve callback, a failed unescape or any exception
  // gives a 404 text reply. Ownership of the body string moves into the GBytes, whose free
  // function deletes it.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    std::optional<Response> resp;
    run_guarded([&] {
      const char* raw = webkit_uri_scheme_request_get_path(request);
      GChars path(g_uri_unescape_string(raw ? raw : "/", nullptr));
      if (path && self->m_context.serve) resp = self->m_context.serve(path.get());
    });
    if (!resp) resp = Response{404, "text/plain", "not found", ""};
    auto body = std::make_unique<std::string>(std::move(resp->body));
    const gsize size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body.get());
    body.release();
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(resp->status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), resp->media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // An empty policy string adds no header.
    if (!resp->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", resp->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Response decisions return FALSE and get the default handling; new-window requests are always
    // ignored, and navigations pass only for allowed URIs.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only the embedded pages load here; a new browsing context is never opened.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && navigation_allowed(uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page's request to close destroys the GTK window, which runs on_window_destroy.
  static void on_view_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<Window*>(data)->window); }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Only the primary button is recorded, in root coordinates as the move drag expects.
    if (event->button == 1) {
      w->press_x = event->x_root;
      w->press_y = event->y_root;
      w->press_time = event->time;
    }
    // FALSE lets the press reach the page.
    return FALSE;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The label is copied before erasing because erasing frees the Window. Handlers carrying `w`
    // are disconnected first, so no message arrives with a freed pointer.
    Shell* self = w->shell;
    const std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->content.get(), w);
    {
      std::lock_guard lock(self->m_labels_mutex);
      self->m_labels.erase(label);
    }
    self->m_windows.erase(label);  // frees `w`
    // Closing the last window ends the process with code 0.
    if (self->m_windows.empty()) end_process(0);
  }

  static void on_folder_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& chosen = *static_cast<FolderPromise*>(data);
    std::optional<std::filesystem::path> out;
    // Only an accepted response with a filename yields a path; cancelling or closing the dialog
    // yields an empty answer.
    if (response == GTK_RESPONSE_ACCEPT) {
      GChars file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      if (file) out = std::filesystem::path(file.get());
    }
    // set_value throws if the promise was already answered, for example on a second response
    // signal, and that case is ignored.
    try {
      chosen->set_value(std::move(out));
    } catch (const std::future_error&) {
    }
    // Destroying the dialog disconnects the handler, which frees the promise box.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    // Each automation session gets the application info and a handler for its new-view requests.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "marrowgate");
    webkit_application_info_set_version(info, 0, 2, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session's request for a new view is answered with the existing main view.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_create_view), data);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto it = self->m_windows.find("main");
    // Null when no window labelled "main" exists.
    return it == self->m_windows.end() ? nullptr : it->second->view;
  }

  Context m_context;
  std::vector<Plugin> m_plugins;
  std::unique_ptr<core::AppState> m_state;
  InvokeHandler m_invoke;
  SetupHook m_setup;
  bool m_automation;
  // The page script shared by every window.
  std::string m_script;
  GPtr<WebKitWebContext> m_web_context;
  GPtr<GdkPixbuf> m_icon;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;  // main thread only
  std::mutex m_labels_mutex;
  std::set<std::string> m_labels;  // mirror of the window labels for other threads
};

// --- App and Builder ---

App::App(std::shared_ptr<Shell> shell) : m_shell(std::move(shell)) {}
App::~App() = default;
// The shell itself serves as the application handle.
core::AppHandle App::handle() const { return m_shell; }
void App::run() { m_shell->run(); }

// Holds the builder's settings until build moves them into the Shell.
struct Builder::Parts {
  std::vector<Plugin> plugins;
  std::unique_ptr<core::AppState> state;
  InvokeHandler invoke;
  SetupHook setup;
  bool automation = false;
};

Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
Builder::~Builder() = default;

// Plug-ins keep their order, which is the order run_operation searches.
Builder& Builder::plugin(Plugin p) {
  m_parts->plugins.push_back(std::move(p));
  return *this;
}
// A null state is allowed; init then makes a default one.
Builder& Builder::manage(std::unique_ptr<core::AppState> state) {
  m_parts->state = std::move(state);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  m_parts->invoke = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  m_parts->setup = std::move(hook);
  return *this;
}
Builder& Builder::automation(bool allowed) {
  m_parts->automation = allowed;
  return *this;
}

// Must run on the thread that will call run: that thread is recorded as the main thread right
// after GTK initialises, and init needs GTK.
Result<std::unique_ptr<App>> Builder::build(Context context) {
  g_set_prgname("marrowgate");
  g_set_application_name(context.product_name.c_str());
  // Fails when GTK cannot start, for example without a display.
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize gtk backend (no display?)");
  g_main_thread = std::this_thread::get_id();
  auto shell = std::make_shared<Shell>(std::move(context), std::move(m_parts->plugins), std::move(m_parts->state),
                                       std::move(m_parts->invoke), std::move(m_parts->setup), m_parts->automation);
  if (auto r = shell->init(); !r) return fail(r.error());
  return std::make_unique<App>(std::move(shell));
}

}  // namespace platform::webview
