/*
 * Lets WebKitWebDriver drive the shell. allow_automation turns automation on for the web context
 * and hooks the session start. The start handler labels each session with the program name and the
 * three-part version taken from the context, then hooks the session's requests for a web view.
 * Each such request is answered with the view of the window labelled "main".
 */
#include <array>
#include <charconv>

#include "platform/webview/gtk_shell.hpp"

namespace platform::webview {

namespace {

// "0.2.1" as the three numbers the automation session reports; missing or unreadable parts are 0.
std::array<guint64, 3> version_parts(std::string_view version) {
  // Each part stays 0 unless its piece begins with digits: "1.x" gives {1,0,0}, "2" stops after
  // the first piece with {2,0,0}, and "0.2.1-beta" reads 1 from "1-beta" and gives {0,2,1}.
  std::array<guint64, 3> parts{};
  for (auto& part : parts) {
    auto dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    // from_chars stops at the first non-digit and leaves `part` untouched when nothing parses or
    // the number is out of range. Its result is ignored on purpose.
    std::from_chars(piece.data(), piece.data() + piece.size(), part);
    if (dot == std::string_view::npos) break;
    // A fourth or later piece is never read, because the loop runs over exactly three parts.
    version.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

// Only for a program started with --automation: WebKitWebDriver drives the main window.
void GtkShell::allow_automation() {
  webkit_web_context_set_automation_allowed(m_web_context.get(), TRUE);
  g_signal_connect(m_web_context.get(), "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const auto version = version_parts(self->m_context.version);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "marrowgate");
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The shell pointer rides along as user data so the view request can find the windows.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), data);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto it = self->m_windows.find("main");
  // Without a "main" window, the session gets nullptr rather than a view.
  return it == self->m_windows.end() ? nullptr : it->second->view;
}

}  // namespace platform::webview
