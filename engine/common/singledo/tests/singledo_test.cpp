/*
 * Exercises Single through blocking Do and coroutine DoAsync, checking who runs the function, who
 * shares the outcome and what is kept. Most tests move a hand-set clock, so expiry is exact and
 * needs no sleeping. Where callers must overlap, a latch holds the first run open until the others
 * have entered, and only then is it released.
 */
#include "engine/common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zarvo::singledo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The returned function reads t through this, so the clock must stay in place for as long as the
// Single uses it.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 100s;
  Single<int>::Now Fn() {
    return [this] { return t; };
  }
};

// A run that crashes once release opens.
async::Task<zarvo::Result<int>> CrashWhenReleased(once::Latch release) {
  co_await release.AsyncWait();
  throw std::runtime_error("probe crashed");
}

// A run that counts itself and gives 11 once release opens.
async::Task<zarvo::Result<int>> ElevenWhenReleased(once::Latch release, std::shared_ptr<int> runs) {
  ++*runs;
  co_await release.AsyncWait();
  co_return 11;
}

TEST(Single, KeepsOutcomeForTheWaitTime) {
  FakeClock clock;
  Single<int> s(1s, clock.Fn());
  int runs = 0;
  auto fn = [&]() -> zarvo::Result<int> { return ++runs; };
  auto first = s.Do(fn);
  EXPECT_EQ(first.Val, 1);
  EXPECT_FALSE(first.Shared);
  clock.t += 500ms;
  auto kept = s.Do(fn);
  EXPECT_EQ(kept.Val, 1);
  EXPECT_TRUE(kept.Shared);
  // At 100.5s the age is 500ms, under the wait; now it is 1s, and 1s < 1s is false, so fn runs
  // again.
  clock.t += 500ms;  // exactly the wait: expired
  auto again = s.Do(fn);
  EXPECT_EQ(again.Val, 2);
  EXPECT_FALSE(again.Shared);
}

TEST(Single, ErrorsAreKeptLikeValues) {
  FakeClock clock;
  Single<int> s(1s, clock.Fn());
  int runs = 0;
  auto fn = [&]() -> zarvo::Result<int> {
    ++runs;
    return Fail(Error("probe failed"));
  };
  EXPECT_EQ(s.Do(fn).Err->Text(), "probe failed");
  auto kept = s.Do(fn);
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(kept.Err);
  EXPECT_TRUE(kept.Shared);
}

TEST(Single, ResetWhileRunningStartsAnother) {
  FakeClock clock;
  Single<int> s(10s, clock.Fn());
  once::Latch release_first;
  std::atomic<int> runs{0};
  std::atomic<bool> running{false};
  Result<int> first;
  std::thread a([&] {
    first = s.Do([&]() -> zarvo::Result<int> {
      ++runs;
      running = true;
      release_first.Wait();
      return 1;
    });
  });
  while (!running) std::this_thread::yield();
  // Reset empties the slot while the first run is blocked inside its function. Without it the next
  // Do would wait for that run, which only this thread can release, and the test would hang.
  s.Reset();
  auto second = s.Do([&]() -> zarvo::Result<int> {
    ++runs;
    return 2;
  });
  EXPECT_EQ(second.Val, 2);
  EXPECT_FALSE(second.Shared);
  release_first.Release();
  // Joining first makes first readable here and ensures the old run has finished and found its
  // call gone from the slot.
  a.join();
  EXPECT_EQ(first.Val, 1);
  // The first run's outcome was not kept: the second's is.
  EXPECT_EQ(s.Do([] { return zarvo::Result<int>(3); }).Val, 2);
  EXPECT_EQ(runs, 2);
}

TEST(Single, FaultReachesRunnerAndWaitersAndIsNotKept) {
  FakeClock clock;
  Single<int> s(10s, clock.Fn());
  asio::io_context io;
  once::Latch release;
  auto crash = [release] { return CrashWhenReleased(release); };
  auto runner = asio::co_spawn(io, s.DoAsync(crash), asio::use_future);
  auto waiter = asio::co_spawn(io, s.DoAsync(crash), asio::use_future);
  // Lets both coroutines enter before the release: the first becomes the runner, the second finds
  // its call and waits.
  io.poll();
  release.Release();
  io.run();
  auto r = runner.get(), w = waiter.get();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(singleflight::IsPanic(*r.Err));
  // Only the prefix is compared, since the stack text after the blank line varies.
  EXPECT_EQ(r.Err->Text().rfind("probe crashed\n\n", 0), 0u);
  EXPECT_FALSE(r.Shared);
  ASSERT_TRUE(w.Err);
  EXPECT_TRUE(singleflight::IsPanic(*w.Err));
  EXPECT_TRUE(w.Shared);
  // Not kept: the next caller runs; a throwing plain function is the same.
  EXPECT_EQ(s.Do([] { return zarvo::Result<int>(7); }).Val, 7);
  // Ages the kept 7 to the full wait; otherwise the throwing function would never run.
  clock.t += 10s;
  auto t = s.Do([]() -> zarvo::Result<int> { throw 5; });
  ASSERT_TRUE(t.Err);
  // An int is neither an Error nor a std::exception, so it has no text of its own to report.
  EXPECT_EQ(As<singleflight::PanicError>(*t.Err)->value, "unknown exception");
  EXPECT_EQ(s.Do([] { return zarvo::Result<int>(8); }).Val, 8);
}

TEST(Single, CoroutineCallersShareOneRun) {
  Single<int> s(1s);
  asio::io_context io;
  once::Latch release;
  // Copies of fn share this counter, so a second run would show as 2.
  auto runs = std::make_shared<int>(0);
  auto fn = [release, runs] { return ElevenWhenReleased(release, runs); };
  auto f1 = asio::co_spawn(io, s.DoAsync(fn), asio::use_future);
  auto f2 = asio::co_spawn(io, s.DoAsync(fn), asio::use_future);
  io.poll();
  release.Release();
  io.run();
  auto r1 = f1.get(), r2 = f2.get();
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(r1.Val, 11);
  EXPECT_FALSE(r1.Shared);
  EXPECT_EQ(r2.Val, 11);
  EXPECT_TRUE(r2.Shared);
}

}  // namespace
}  // namespace zarvo::singledo
