#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/gobject.hpp"
#include "platform/webview/shell.hpp"

// The shell over GTK 3 and WebKitGTK (inside the web-view layer only). Its work is spread over
// the files of this folder by job: gtk_shell.cpp (building, the loop), windows.cpp, scheme.cpp
// (the embedded pages and navigation), bridge.cpp (page calls and the grant), dialogs.cpp and
// automation.cpp.
namespace platform::webview {

// The scheme and origin the embedded pages are served under.
inline constexpr const char* page_scheme = "mgx";
inline constexpr std::string_view page_origin = "mgx://localhost/";

// Whether a page may be loaded: the embedded pages and "about:blank".
bool navigation_allowed(std::string_view uri);
// An embedded page ("overlay.html?lang=ka", "/index.html") as a URI of the page scheme; a URI
// with a scheme of its own passes only when it may be loaded at all.
std::optional<std::string> page_uri(std::string_view page);

class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // owned by GTK as a toplevel
    WebKitWebView* view = nullptr;
    GPtr<WebKitUserContentManager> content;
    double press_x = 0, press_y = 0;
    guint32 press_time = GDK_CURRENT_TIME;
  };

  GtkShell(Context context, std::vector<Plugin> plugins, bool automation);
  Result<void> init();

  // --- Shell ---
  void emit(std::string_view event, std::string payload_json) override;
  void exit(int code) override;
  bool has_window(std::string_view label) override;
  void set_title(std::string_view label, std::string title) override;
  void minimize(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void focus(std::string_view label) override;
  void set_always_on_top(std::string_view label, bool on_top) override;
  void navigate(std::string_view label, std::string url) override;
  void close(std::string_view label) override;
  std::future<Result<void>> create_window(WindowSpec spec) override;
  std::optional<std::filesystem::path> pick_folder(std::string title,
                                                   std::optional<std::filesystem::path> start) override;
  [[noreturn]] void run(CommandHook on_command, ReadyHook on_ready) override;

 private:
  using FolderPromise = std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>;

  void start();

  // windows.cpp
  Result<void> create(const WindowConfig& c);
  void connect_messages(Window& w);
  void on_window(std::string_view label, std::function<void(Window&)> fn);
  void load_icon(const std::string& png);
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);

  // scheme.cpp
  void register_scheme();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);

  // bridge.cpp
  Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message);
  void handle_invoke(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply);
  Result<void> check_grant(const Window& w, const std::string& op, const common::json::Value& args) const;
  Result<common::json::Value> run_operation(Window& w, const std::string& op, const common::json::Value& args);
  void handle_shell(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply);
  static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data);

  // dialogs.cpp
  void show_folder_dialog(const std::string& title, const std::optional<std::filesystem::path>& start,
                          FolderPromise chosen);
  static void on_folder_response(GtkDialog* dialog, gint response, gpointer data);

  // automation.cpp
  void allow_automation();
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);

  Context m_context;
  std::vector<Plugin> m_plugins;
  CommandHook m_on_command;
  ReadyHook m_on_ready;
  bool m_automation;
  std::string m_script;
  GPtr<WebKitWebContext> m_web_context;
  GPtr<GdkPixbuf> m_icon;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;  // main thread only
  std::mutex m_labels_mutex;
  std::set<std::string> m_labels;  // mirror of the window labels for other threads
};

}  // namespace platform::webview
