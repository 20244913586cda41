/*
 * Remembers which thread is the GTK main thread and runs work there. post_main runs a task at once
 * on that thread; from any other thread it boxes the task into a one-shot default-priority idle
 * source, so tasks run in posting order. run_guarded prints any exception to stderr instead of
 * letting it unwind.
 */
#include "platform/webview/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

namespace platform::webview {

namespace {
// A default thread id matches no thread, so on_main_thread answers false until mark_main_thread
// runs.
std::thread::id g_main_thread;
}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "marrowgate: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "marrowgate: unknown failure on the main thread\n");
  }
}

void post_main(std::function<void()> fn) {
  if (on_main_thread()) {
    run_guarded(fn);
    return;
  }
  auto box = std::make_unique<std::function<void()>>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        run_guarded(*static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      box.release(), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace platform::webview
