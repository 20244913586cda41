/*
 * Shows a folder picker for callers on other threads. pick_folder posts the dialog to the main
 * thread, then blocks on a promise. The dialog's response handler fulfils that promise with the
 * chosen folder, or with none on cancel.
 */
#include "platform/webview/gtk_shell.hpp"
#include "platform/webview/main_thread.hpp"

namespace platform::webview {

std::optional<std::filesystem::path> GtkShell::pick_folder(std::string title,
                                                           std::optional<std::filesystem::path> start) {
  bool have_dialogs = false;
  for (const auto& p : m_plugins) have_dialogs = have_dialogs || p.name == "dialog";
  // Answers none without a plug-in named "dialog". It also answers none on the main thread, where
  // blocking on the future would stall the very loop that has to show the dialog.
  if (!have_dialogs || on_main_thread()) return std::nullopt;
  auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto fut = chosen->get_future();
  post_main([self = shared_from_this(), title = std::move(title), start = std::move(start), chosen] {
    self->show_folder_dialog(title, start, chosen);
  });
  try {
    // A promise destroyed without a value raises broken_promise here, for instance when the dialog
    // is destroyed without a response.
    return fut.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the dialog went away without an answer
  }
}

void GtkShell::show_folder_dialog(const std::string& title, const std::optional<std::filesystem::path>& start,
                                  FolderPromise chosen) {
  GtkWindow* parent = nullptr;
  if (auto it = m_windows.find("main"); it != m_windows.end()) parent = GTK_WINDOW(it->second->window);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  // The promise lives in a heap box that is deleted together with the signal closure, that is,
  // when the dialog goes away.
  auto box = std::make_unique<FolderPromise>(std::move(chosen));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(&GtkShell::on_folder_response), box.release(),
      [](gpointer p, GClosure*) { delete static_cast<FolderPromise*>(p); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShell::on_folder_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& chosen = *static_cast<FolderPromise*>(data);
  std::optional<std::filesystem::path> out;
  if (response == GTK_RESPONSE_ACCEPT) {
    GChars file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (file) out = std::filesystem::path(file.get());
  }
  try {
    // A second response would find the value already set; the resulting future_error is ignored.
    chosen->set_value(std::move(out));
  } catch (const std::future_error&) {
  }
  // Destroying the dialog also frees the closure and with it the boxed promise.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace platform::webview
