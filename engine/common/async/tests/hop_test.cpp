#include "engine/common/async/hop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"

namespace zarvo::async {
namespace {

using namespace std::chrono_literals;

struct Where {
  std::thread::id ran, resumed;
  int value = 0;
};

Task<int> ReportThread(std::thread::id* ran) {
  *ran = std::this_thread::get_id();
  co_return 42;
}

Task<Where> HopAndBack(Executor other) {
  Where w;
  auto hop = On(other, ReportThread(&w.ran));
  w.value = co_await std::move(hop);
  w.resumed = std::this_thread::get_id();
  co_return w;
}

TEST(Hop, RunsOnTheOtherExecutorAndResumesOnTheCaller) {
  Runtime rt(2);
  auto caller =
      asio::co_spawn(
          rt.ExecutorAt(0), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }(),
          asio::use_future)
          .get();
  Where w = asio::co_spawn(rt.ExecutorAt(0), HopAndBack(rt.ExecutorAt(1)), asio::use_future).get();
  EXPECT_EQ(w.value, 42);
  EXPECT_NE(w.ran, caller);
  EXPECT_EQ(w.resumed, caller);
}

// Waits on a timer on its own executor; a cancellation ends the wait.
Task<Result<void>> WaitLong(std::atomic<bool>* cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) *cancelled = true;
  co_return Result<void>{};
}

TEST(Hop, ACallerTimeoutCancelsTheWorkOnTheOtherExecutor) {
  Runtime rt(2);
  std::atomic<bool> cancelled{false};
  auto r = asio::co_spawn(rt.ExecutorAt(0), Timeout(20ms, On(rt.ExecutorAt(1), WaitLong(&cancelled))),
                          asio::use_future)
               .get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::DeadlineExceeded()));
  EXPECT_TRUE(cancelled.load()) << "the hop did not carry the cancellation";
}

// Work that ends about when the caller's time limit does, so the caller's
// cancellation and the work's result cross between the two threads. The
// bridge Asio builds for a plain co_spawn frees its signal on the caller's
// thread while the cancellation posted to the other one still points at it
// (a use after free under AddressSanitizer).
Task<Result<int>> Spin(int n) {
  volatile int sink = 0;
  for (int i = 0; i < n; ++i) sink = sink + i;
  co_return n;
}

Task<int> ManyRaces(Executor other) {
  int finished = 0;
  for (int i = 0; i < 10000; ++i) {
    auto spin = Spin((i % 40) * 50);
    auto hop = On(other, std::move(spin));
    auto race = Timeout(std::chrono::microseconds(i % 50), std::move(hop));
    auto r = co_await std::move(race);
    if (r) ++finished;
  }
  co_return finished;
}

TEST(Hop, ResultsAndCancellationsCrossingBetweenThreadsAreSafe) {
  Runtime rt(2);
  int finished = asio::co_spawn(rt.ExecutorAt(0), ManyRaces(rt.ExecutorAt(1)), asio::use_future).get();
  EXPECT_LE(finished, 10000);
}

}  // namespace
}  // namespace zarvo::async
