#pragma once
#include <asio.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.hpp"

// The shared multi-threaded runtime: an io_context run by several worker threads for tasks
// (coroutines), timers and sockets, and a separate pool for blocking jobs that tasks await.
namespace common {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use.
  static Runtime& shared();

  asio::io_context& io() { return m_io; }
  asio::any_io_executor executor() { return m_io.get_executor(); }
  asio::thread_pool& blocking_pool() { return *m_pool; }

  // Starts a detached task. An exception that escapes it is written to stderr and dropped.
  void spawn(asio::awaitable<void> task);

  // Runs `fn` (returning Result<T>) on the blocking pool and resumes the awaiting task with its
  // result. A job that throws, or that is dropped without running (the pool shutting down),
  // reaches the task as an error text; it never leaves the task hanging.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> run_blocking(F fn);

  // Stops the blocking pool: running jobs finish, queued ones are dropped and answer their tasks
  // with an error.
  void stop_blocking_pool();
  // Stops the pool, then the workers, and joins them.
  void shutdown();

 private:
  asio::io_context m_io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_guard;
  std::vector<std::thread> m_workers;
  std::unique_ptr<asio::thread_pool> m_pool;
  bool m_stopped = false;
};

// Suspends the calling task for `d` on its own executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
std::string describe_exception(std::exception_ptr e);
}  // namespace detail

template <class F, class R>
asio::awaitable<R> Runtime::run_blocking(F fn) {
  static_assert(std::is_constructible_v<R, Error>, "a blocking job answers a Result");
  auto initiate = [this, fn = std::move(fn)](auto handler) mutable {
    using H = decltype(handler);
    // Owns the waiting task's handler; if the job dies without answering, the destructor answers
    // with an error so that the task resumes.
    struct Job {
      Job(F f, H h) : fn(std::move(f)), handler(std::move(h)) {}
      F fn;
      std::optional<H> handler;
      void complete(R r) {
        if (!handler) return;
        H h = std::move(*handler);
        handler.reset();
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      }
      ~Job() { complete(R(fail("blocking job abandoned"))); }
    };
    auto job = std::make_unique<Job>(std::move(fn), std::move(handler));
    if (!m_pool) return;  // dropping the job answers the task
    asio::post(*m_pool, [job = std::move(job)]() mutable {
      try {
        job->complete(job->fn());
      } catch (...) {
        job->complete(R(fail(detail::describe_exception(std::current_exception()))));
      }
    });
  };
  auto running = asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(running);
}

}  // namespace common
