#pragma once
#include <functional>

// The GTK main thread: every GTK and WebKit call happens there, and other threads reach it only
// by posting.
namespace platform::webview {

// Records the calling thread as the main thread (once, when the shell is built).
void mark_main_thread();
bool on_main_thread();

// Runs `fn`, catching whatever it throws: nothing may unwind through GLib.
void run_guarded(const std::function<void()>& fn);

// Runs `fn` on the main thread: at once when called there, else queued to the main loop in the
// order of the calls.
void post_main(std::function<void()> fn);

}  // namespace platform::webview
