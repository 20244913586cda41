#include "common/runtime.hpp"

#include <cstdio>

namespace common {

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}
}  // namespace detail

namespace {
unsigned default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_guard(asio::make_work_guard(m_io)), m_pool(std::make_unique<asio::thread_pool>(blocking_threads ? blocking_threads : default_workers())) {
  unsigned n = workers ? workers : default_workers();
  for (unsigned i = 0; i < n; ++i) m_workers.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::stop_blocking_pool() {
  if (!m_pool) return;
  m_pool->stop();
  m_pool->join();
  m_pool.reset();
}

void Runtime::shutdown() {
  if (m_stopped) return;
  m_stopped = true;
  stop_blocking_pool();
  m_guard.reset();
  m_io.stop();
  for (auto& t : m_workers)
    if (t.joinable()) t.join();
}

Runtime& Runtime::shared() {
  // Never destroyed: tasks and threads of the program run until the process ends, and a
  // destructor at exit would have to wait for them.
  static Runtime* rt = new Runtime();
  return *rt;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(m_io, std::move(task), [](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "marrowgate: task failed: %s\n", detail::describe_exception(e).c_str());
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto waiting = t.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace common
