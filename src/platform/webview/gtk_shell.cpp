/*
 * Builds and runs the shell. Builder collects plug-ins and the automation flag. build initialises
 * GTK, marks the calling thread as the main thread and makes the GtkShell. run stores the hooks,
 * queues start and enters gtk_main; start then creates the configured windows and calls the ready
 * hook. emit and exit reach the main thread through post_main.
 */
#include "platform/webview/gtk_shell.hpp"

#include <cstdio>

#include "platform/webview/main_thread.hpp"
#include "platform/webview/page_script.hpp"

namespace platform::webview {

GtkShell::GtkShell(Context context, std::vector<Plugin> plugins, bool automation)
    : m_context(std::move(context)),
      m_plugins(std::move(plugins)),
      m_automation(automation),
      m_script(page_script(m_plugins)) {}

Result<void> GtkShell::init() {
  m_web_context.reset(webkit_web_context_new());
  if (!m_web_context) return fail("the web context could not be created");
  webkit_web_context_set_sandbox_enabled(m_web_context.get(), TRUE);
  // The page scheme is registered before any window exists, so the first page load can already be
  // served.
  register_scheme();
  if (m_automation) allow_automation();
  if (m_context.window_icon_png) load_icon(*m_context.window_icon_png);
  return {};
}

void GtkShell::run(CommandHook on_command, ReadyHook on_ready) {
  m_on_command = std::move(on_command);
  m_on_ready = std::move(on_ready);
  // start is queued rather than called, so windows are created inside the running loop. At high
  // priority it runs ahead of default-priority tasks such as earlier post_main calls.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        static_cast<GtkShell*>(p)->start();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  // Even when gtk_main returns, the process ends with code 0, so run never returns.
  end_process(0);
}

void GtkShell::start() {
  for (const auto& c : m_context.windows) {
    if (auto r = create(c); !r) {
      std::fprintf(stderr, "error while running Marrowgate launcher: %s\n", r.error().c_str());
      // A single window that fails ends the process with 101, and the windows after it are never
      // created.
      end_process(101);
    }
  }
  if (m_on_ready) run_guarded(m_on_ready);
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  // The payload is pasted into the script as code, so anything that is not JSON is dropped
  // silently.
  if (!common::json::parse_strict(payload_json)) return;  // only JSON may reach the page as code
  // shared_from_this keeps the shell alive until the queued task runs. Every open window receives
  // the same script.
  post_main([self = shared_from_this(), script = event_script(event, payload_json)] {
    for (auto& [label, w] : self->m_windows)
      webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  });
}

void GtkShell::exit(int code) {
  // Ending is queued behind the tasks posted before it. On the main thread, post_main runs it at
  // once.
  post_main([code] { end_process(code); });
}

struct Builder::Parts {
  std::vector<Plugin> plugins;
  bool automation = false;
};

Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin p) {
  m_parts->plugins.push_back(std::move(p));
  return *this;
}

Builder& Builder::automation(bool allowed) {
  m_parts->automation = allowed;
  return *this;
}

Result<std::shared_ptr<Shell>> Builder::build(Context context) {
  g_set_prgname("marrowgate");
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize gtk backend (no display?)");
  // The thread that calls build becomes the main thread, so run and every GTK call belong on it.
  // post_main compares threads against this mark.
  mark_main_thread();
  // The plug-ins are moved out of the builder, so its list is empty afterwards.
  auto shell = std::make_shared<GtkShell>(std::move(context), std::move(m_parts->plugins), m_parts->automation);
  if (auto r = shell->init(); !r) return fail(r.error());
  return std::shared_ptr<Shell>(std::move(shell));
}

}  // namespace platform::webview
