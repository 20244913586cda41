#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "common/runtime.hpp"
#include "support/async.hpp"

using common::Runtime;

using testsupport::run_task;

TEST(Runtime, BlockingJobResultsReachTheAwaitingTask) {
  Runtime rt(2, 2);
  struct Case {
    const char* name;
    std::function<Result<int>()> job;
    Result<int> expected;
  };
  std::vector<Case> cases = {
      {"value", [] { return Result<int>(42); }, Result<int>(42)},
      {"error text", [] { return Result<int>(fail("disk_full: 3")); }, Result<int>(fail("disk_full: 3"))},
      {"exception", []() -> Result<int> { throw std::runtime_error("boom"); }, Result<int>(fail("boom"))},
  };
  for (auto& c : cases) {
    auto r = run_task(rt, rt.run_blocking(c.job));
    EXPECT_EQ(r, c.expected) << c.name;
  }
}

TEST(Runtime, AbandonedJobResumesTaskWithError) {
  Runtime rt(2, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started{false};
  // Occupy the only pool thread, then queue a job that will never run because the pool stops.
  asio::post(rt.blocking_pool(), [&] {
    started = true;
    gate.wait();
  });
  while (!started) std::this_thread::yield();
  std::promise<Result<int>> got;
  auto fut = got.get_future();
  rt.spawn([](Runtime& r, std::promise<Result<int>> p) -> asio::awaitable<void> {
    auto job = [] { return Result<int>(1); };
    auto running = r.run_blocking(job);
    p.set_value(co_await std::move(running));
  }(rt, std::move(got)));
  // Give the task time to queue its job behind the blocker, then drop queued work.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread stopper([&] { rt.stop_blocking_pool(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  stopper.join();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "blocking job abandoned");
}

TEST(Runtime, ManyTasksRunConcurrentlyOnWorkers) {
  Runtime rt(4, 1);
  constexpr int n = 200;
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < n; ++i) {
    rt.spawn([](std::atomic<int>& f, std::promise<void>& done) -> asio::awaitable<void> {
      auto sleeping = common::sleep_for(std::chrono::milliseconds(50));
      co_await std::move(sleeping);
      if (++f == n) done.set_value();
    }(finished, all));
  }
  // 200 sleeping tasks of 50 ms each finish together, not one after the other (10 s).
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
