#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "common/runtime.hpp"

namespace testsupport {

// Runs `task` on the runtime and blocks the test thread until it ends. A task that never ends is
// a hang in the code under test: the program stops with a message rather than waiting forever.
template <class T>
T run_task(common::Runtime& rt, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::promise<T> done;
  auto fut = done.get_future();
  rt.spawn([](asio::awaitable<T> t, std::promise<T> p) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p.set_value();
    } else {
      p.set_value(co_await std::move(t));
    }
  }(std::move(task), std::move(done)));
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
    std::abort();
  }
  return fut.get();
}

// Polls `cond` until it holds or `limit` passes; answers its last value. For facts that other
// processes make true a moment later (a child's name in /proc, a file it writes).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testsupport
