#pragma once
#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"

// Keeps one run of an operation going at a time in the process. A call that arrives while a run is
// in flight starts none of its own: it waits for that run, holding no thread while it waits, and
// answers what that run answered. The next call after a run has ended starts a new one.
namespace common {

template <class R>
class SingleFlight {
  static_assert(std::is_constructible_v<R, Error>, "a run answers a Result");

 public:
  // Awaits `start()` (a callable giving asio::awaitable<R>) when no run is in flight, else joins
  // the run in flight without calling `start`.
  template <class Start>
  asio::awaitable<R> run(Start start);

 private:
  struct Flight {
    std::optional<R> result;
    std::vector<std::move_only_function<void(R)>> waiters;
  };

  template <class Handler>
  static void deliver(Handler handler, R result) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }

  void finish(const std::shared_ptr<Flight>& flight, const R& result) {
    std::vector<std::move_only_function<void(R)>> waiters;
    {
      std::lock_guard lock(m_mutex);
      flight->result = result;
      waiters = std::move(flight->waiters);
      if (m_current == flight) m_current.reset();
    }
    for (auto& w : waiters) w(result);
  }

  std::mutex m_mutex;
  std::shared_ptr<Flight> m_current;
};

template <class R>
template <class Start>
asio::awaitable<R> SingleFlight<R>::run(Start start) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_current) {
      m_current = std::make_shared<Flight>();
      leader = true;
    }
    flight = m_current;
  }

  if (!leader) {
    auto initiate = [this, flight](auto handler) {
      std::unique_lock lock(m_mutex);
      if (flight->result) {
        R r = *flight->result;
        lock.unlock();
        deliver(std::move(handler), std::move(r));
        return;
      }
      flight->waiters.emplace_back(
          [h = std::move(handler)](R r) mutable { deliver(std::move(h), std::move(r)); });
    };
    auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiate), asio::use_awaitable);
    co_return co_await std::move(waiting);
  }

  // Whoever waits is answered even when the run ends without a result of its own (an exception,
  // or the task dropped when the runtime stops).
  struct Unanswered {
    SingleFlight* self;
    std::shared_ptr<Flight> flight;
    bool answered = false;
    ~Unanswered() {
      if (!answered) self->finish(flight, R(fail("the operation ended without an answer")));
    }
  } guard{this, flight};
  auto running = start();
  R result = co_await std::move(running);
  guard.answered = true;
  finish(flight, result);
  co_return result;
}

}  // namespace common
