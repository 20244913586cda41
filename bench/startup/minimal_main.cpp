// The smallest GTK + WebKitGTK program that shows the same page: one window, one web view, the
// page served from memory under a custom scheme, one script-message handler for the page's signal.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pages/assets.hpp"

namespace bench {
extern const pages::AssetTable page_assets;
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto body = pages::asset_lookup(bench::page_assets, path);
  if (!body) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()),
                                   std::string(pages::media_type(path)).c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void ready(WebKitUserContentManager*, JSCValue*, gpointer) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  std::printf("READY %lld\n", static_cast<long long>(ns.count()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);  // as the launcher: its sandbox is required
  webkit_web_context_register_uri_scheme(context, "mgx", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench_ready");
  g_signal_connect(content, "script-message-received::bench_ready", G_CALLBACK(ready), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "mgx://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
