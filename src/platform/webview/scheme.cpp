/*
 * Implements the page scheme for GtkShell: its registration on the web context, serving requests
 * through the context's `serve` callback, and the navigation policy that keeps views on embedded
 * pages. page_uri turns a page name into a loadable URI by the same rule that navigation_allowed
 * applies.
 */
#include "platform/webview/gtk_shell.hpp"
#include "platform/webview/main_thread.hpp"

namespace platform::webview {

bool navigation_allowed(std::string_view uri) { return uri.starts_with(page_origin) || uri == "about:blank"; }

std::optional<std::string> page_uri(std::string_view page) {
  if (navigation_allowed(page)) return std::string(page);
  auto colon = page.find(':');
  auto slash = page.find_first_of("/?#");
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(page_origin) + std::string(page);
}

void GtkShell::register_scheme() {
  webkit_web_context_register_uri_scheme(m_web_context.get(), page_scheme, &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
}

// A missing path is read as "/", and an absent `serve`, a failed unescape or any exception yields
// a 404 text reply.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::optional<Response> resp;
  run_guarded([&] {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    GChars path(g_uri_unescape_string(raw ? raw : "/", nullptr));
    if (path && self->m_context.serve) resp = self->m_context.serve(path.get());
  });
  if (!resp) resp = Response{404, "text/plain", "not found", ""};
  auto body = std::make_unique<std::string>(std::move(resp->body));
  const gsize size = body->size();
  // The body string is handed to the GBytes, whose free function deletes it; release happens only
  // after that, so there is exactly one owner at each step.
  GBytes* bytes =
      g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body.get());
  body.release();
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes.
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(resp->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), resp->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // An empty policy adds no header.
  if (!resp->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", resp->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  // Other decision types return FALSE and get WebKit's default handling; new-window actions are
  // always ignored.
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

}  // namespace platform::webview
