/*
 * Process-ending and thread helpers: end_process flushes output and skips normal shutdown, and
 * run_on_thread_with_stack runs one function on a new thread with a chosen stack size and waits
 * for it.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "platform/webview/shell.hpp"

namespace platform::webview {

namespace {
extern "C" void __lsan_do_leak_check() __attribute__((weak));
}  // namespace

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // The weak declaration leaves the address null unless a leak sanitizer runtime is linked, so the
  // check runs only in such builds; _Exit then skips atexit handlers and static destructors.
  if (&__lsan_do_leak_check) __lsan_do_leak_check();
  std::_Exit(code);
}

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("thread attributes unavailable");
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return fail("stack size refused");
  }
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto& f = *static_cast<const std::function<void()>*>(p);
    pthread_setname_np(pthread_self(), "mgx-context");
    try {
      f();
    } catch (...) {
      // The caller's function reports its own failures; nothing may unwind out of the thread.
      std::fputs("marrowgate: unexpected failure on the configuration thread\n", stderr);
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("thread creation failed");
  // Joining before returning keeps `fn`, passed by address, alive for the thread's whole run.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform::webview
