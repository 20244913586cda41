/*
 * Carries out the shell's window operations with GTK and WebKitGTK. Each public operation posts a
 * task through on_window, which looks the label up in m_windows only when the task runs on the
 * main thread and does nothing when no window has it. has_window instead reads m_labels, a copy of
 * the labels kept under m_labels_mutex so other threads can ask. create builds a window's content
 * manager, view and top-level window and records it in both; on_window_destroy removes it from
 * both and ends the process once none is left.
 */
#include <cstdio>

#include "platform/webview/gtk_shell.hpp"
#include "platform/webview/main_thread.hpp"
#include "platform/webview/page_script.hpp"

namespace platform::webview {

bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(m_labels_mutex);
  return m_labels.contains(std::string(label));
}

void GtkShell::set_title(std::string_view label, std::string title) {
  on_window(label, [title = std::move(title)](Window& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}
void GtkShell::minimize(std::string_view label) {
  on_window(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}
void GtkShell::unminimize(std::string_view label) {
  on_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
void GtkShell::show(std::string_view label) {
  on_window(label, [](Window& w) { gtk_widget_show(w.window); });
}
void GtkShell::hide(std::string_view label) {
  on_window(label, [](Window& w) { gtk_widget_hide(w.window); });
}
void GtkShell::focus(std::string_view label) {
  on_window(label, [](Window& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
void GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  on_window(label, [on_top](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top); });
}
void GtkShell::navigate(std::string_view label, std::string url) {
  // The URI is worked out on the calling thread when the task is posted; when page_uri answers
  // none, the task loads nothing and the window keeps its page.
  on_window(label, [uri = page_uri(url)](Window& w) {
    if (uri) webkit_web_view_load_uri(w.view, uri->c_str());
  });
}
void GtkShell::close(std::string_view label) {
  on_window(label, [](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

std::future<Result<void>> GtkShell::create_window(WindowSpec spec) {
  // The promise sits behind a shared_ptr because the posted task must be copyable as a
  // std::function, while a promise can only be moved.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto fut = done->get_future();
  post_main([self = shared_from_this(), spec = std::move(spec), done] {
    WindowConfig c;
    c.label = spec.label;
    c.page = spec.page;
    c.title = spec.title;
    // An unset size becomes -1, and create sets a default size only when both are above 0, so a
    // width of 800 with no height sets none.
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

void GtkShell::on_window(std::string_view label, std::function<void(Window&)> fn) {
  // The label is copied because the caller's view may be gone when the task runs; looking it up
  // inside the task sees windows created or destroyed in the meantime.
  post_main([self = shared_from_this(), label = std::string(label), fn = std::move(fn)] {
    auto it = self->m_windows.find(label);
    if (it != self->m_windows.end()) fn(*it->second);
  });
}

void GtkShell::load_icon(const std::string& png) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader.get(), &error);
  if (error) g_error_free(error);
  if (!ok) return;  // no default icon, no message
  // The pixbuf belongs to the loader, which is freed on return, so a reference of our own is
  // taken; only windows created afterwards get it as their icon.
  if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get())) m_icon.reset(GDK_PIXBUF(g_object_ref(pix)));
}

// The page-side object and the two message channels of one window's pages.
void GtkShell::connect_messages(Window& w) {
  // Runs before the view is built, because the view is handed this content manager when it is
  // constructed. The page-side script is injected into the top frame only, before any of the
  // page's own scripts.
  w.content.reset(webkit_user_content_manager_new());
  WebKitUserScript* script = webkit_user_script_new(m_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), invoke_handler_name, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), shell_handler_name, nullptr);
  // Both handlers get the Window's address, which stays put because the Window lives behind a
  // unique_ptr; on_window_destroy disconnects them by that address before the Window is freed.
  g_signal_connect(w.content.get(), (std::string("script-message-with-reply-received::") + invoke_handler_name).c_str(),
                   G_CALLBACK(&GtkShell::on_invoke_message), &w);
  g_signal_connect(w.content.get(), (std::string("script-message-with-reply-received::") + shell_handler_name).c_str(),
                   G_CALLBACK(&GtkShell::on_shell_message), &w);
}

Result<void> GtkShell::create(const WindowConfig& c) {
  // All three checks come before anything is built, so a failure leaves no half-made window
  // behind.
  if (c.label.empty()) return fail("a window needs a label");
  if (m_windows.contains(c.label)) return fail("a window labelled `" + c.label + "` already exists");
  const auto uri = page_uri(c.page);
  if (!uri) return fail("`" + c.page + "` is not an embedded page");
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = c.label;
  connect_messages(*w);

  GPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  // Only the main window can be driven by automation, while console output goes to standard output
  // for every window once automation is on.
  const bool automated = m_automation && c.label == "main";
  // A driven program reports its pages' console (script errors, refused loads) on its standard
  // output, where the end-to-end tests read it; a player's program prints nothing.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), m_automation ? TRUE : FALSE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(), "user-content-manager",
                                         w->content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                         automated ? TRUE : FALSE, nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
  g_signal_connect(w->view, "close", G_CALLBACK(&GtkShell::on_view_close), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&GtkShell::on_button_press), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, c.title.c_str());
  if (c.width > 0 && c.height > 0) gtk_window_set_default_size(win, c.width, c.height);
  // Either minimum alone is enough; the other then counts as 0, so a min_width of 640 on its own
  // gives hints of 640 by 0.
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
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), w.get());

  // The page load and the fullscreen or maximised state come before the window is shown; focus is
  // asked for only when it is shown.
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
    std::lock_guard lock(m_labels_mutex);
    m_labels.insert(c.label);
  }
  m_windows.emplace(c.label, std::move(w));
  return {};
}

void GtkShell::on_view_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<Window*>(data)->window); }

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only the primary button's screen position and time are kept; returning FALSE lets the view
  // handle the press as usual.
  if (event->button == 1) {
    w->press_x = event->x_root;
    w->press_y = event->y_root;
    w->press_time = event->time;
  }
  return FALSE;
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkShell* self = w->shell;
  const std::string label = w->label;
  // The label was copied first because erasing the entry frees this Window; the disconnect keeps
  // both message handlers from reaching it afterwards.
  g_signal_handlers_disconnect_by_data(w->content.get(), w);
  {
    std::lock_guard lock(self->m_labels_mutex);
    self->m_labels.erase(label);
  }
  self->m_windows.erase(label);  // frees `w`
  // When the last window goes, the process ends at once with code 0 and never returns to the loop.
  if (self->m_windows.empty()) end_process(0);
}

}  // namespace platform::webview
