#include "engine/common/async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/coro.h"

namespace zarvo::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A safety net only: a coroutine that hangs fails the test instead of the
// suite.
constexpr auto kLimit = 30s;

template <class T>
T RunCoro(const Executor& ex, Task<T> t) {
  return zarvo::testing::RunOn(ex, std::move(t), kLimit);
}

Task<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Many coroutines on several threads, each suspending while it holds the
// lock: never two inside, and every increment of an unguarded counter kept.
TEST(Mutex, ExcludesAcrossSuspensionsAndThreads) {
  Runtime rt(4);
  Mutex mu;
  int counter = 0;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 64; ++i) {
    auto body = [](Mutex* mu, int* counter, std::atomic<int>* inside, std::atomic<int>* overlaps) -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto held = co_await mu->Hold();
        if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
        int v = *counter;
        co_await Yield();
        *counter = v + 1;
        inside->fetch_sub(1);
      }
    };
    done.push_back(asio::co_spawn(rt.NextExecutor(), body(&mu, &counter, &inside, &overlaps), asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(counter, 64 * 50);
  EXPECT_EQ(overlaps.load(), 0);
}

// One I/O thread: a coroutine waiting for the lock must leave the thread
// free, or the coroutine that releases it could never run.
TEST(Mutex, WaiterLeavesItsThreadFree) {
  Runtime rt(1);
  Mutex mu;
  RunCoro(rt.ExecutorAt(0), [](Mutex* mu) -> Task<void> {
    EXPECT_TRUE(co_await mu->Lock());
    auto ex = co_await asio::this_coro::executor;
    bool queued = false;
    int got = -1;
    asio::co_spawn(
        ex,
        [](Mutex* mu, bool* queued, int* got) -> Task<void> {
          *queued = true;
          bool held = co_await mu->Lock();
          mu->Unlock();
          *got = held ? 1 : 0;
        }(mu, &queued, &got),
        asio::detached);
    // The releasing side runs on the same thread once the waiter queued.
    while (!queued) co_await Yield();
    co_await Yield();
    mu->Unlock();
    while (got < 0) co_await Yield();
    EXPECT_EQ(got, 1);
  }(&mu));
}

// Released by a plain thread; the waiter goes on on its own executor.
TEST(Mutex, ReleaseFromAnotherThreadResumesOnWaitersExecutor) {
  Runtime rt(2);
  Mutex mu;
  mu.LockBlocking();
  std::thread releaser;
  bool on_own = RunCoro(rt.ExecutorAt(1), [](Mutex* mu, std::thread* releaser, Runtime* rt) -> Task<bool> {
    auto queued = std::make_shared<std::promise<void>>();
    *releaser = std::thread([mu, done = queued->get_future()]() mutable {
      done.wait();
      mu->Unlock();
    });
    // The executor has one thread: this runs once the coroutine below has
    // queued in Lock and suspended, so the release always finds a waiter.
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [queued] { queued->set_value(); });
    bool got = co_await mu->Lock();
    bool own = rt->ContextAt(1).get_executor().running_in_this_thread();
    if (got) mu->Unlock();
    co_return got && own;
  }(&mu, &releaser, &rt));
  releaser.join();
  EXPECT_TRUE(on_own);
}

// Arrival order, with readers admitted together and a waiting writer
// holding back readers that came after it.
TEST(RWMutex, ServesInArrivalOrder) {
  Runtime rt(1);
  RWMutex mu;
  std::vector<std::string> order;
  RunCoro(rt.ExecutorAt(0), [](RWMutex* mu, std::vector<std::string>* order) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await mu->Lock());  // the first writer holds
    struct Step {
      const char* name;
      bool shared;
    };
    const Step steps[] = {{"r1", true}, {"r2", true}, {"w2", false}, {"r3", true}, {"w3", false}, {"r4", true}};
    int finished = 0;
    for (const auto& s : steps) {
      asio::co_spawn(
          ex,
          [](RWMutex* mu, std::vector<std::string>* order, std::string name, bool shared,
             int* finished) -> Task<void> {
            bool got = false;
            if (shared) {
              got = co_await mu->RLock();
            } else {
              got = co_await mu->Lock();
            }
            EXPECT_TRUE(got);
            order->push_back(name + "+");
            co_await Yield();
            co_await Yield();
            order->push_back(name + "-");
            if (shared) {
              mu->RUnlock();
            } else {
              mu->Unlock();
            }
            ++*finished;
          }(mu, order, s.name, s.shared, &finished),
          asio::detached);
      co_await Yield();  // each queues before the next arrives
    }
    EXPECT_FALSE(mu->TryRLock());
    mu->Unlock();
    while (finished < 6) co_await Yield();
  }(&mu, &order));
  const std::vector<std::string> want = {"r1+", "r2+", "r1-", "r2-", "w2+", "w2-",
                                         "r3+", "r3-", "w3+", "w3-", "r4+", "r4-"};
  EXPECT_EQ(order, want);
}

TEST(RWMutex, ReadersShareAndWriterExcludes) {
  RWMutex mu;
  EXPECT_TRUE(mu.TryRLock());
  EXPECT_TRUE(mu.TryRLock());
  EXPECT_EQ(mu.Readers(), 2u);
  EXPECT_FALSE(mu.TryLock());
  mu.RUnlock();
  mu.RUnlock();
  EXPECT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryRLock());
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();
  EXPECT_TRUE(mu.TryRLock());
  mu.RUnlock();
}

// A wait that loses a race ends without the lock, and the lock then goes to
// the next waiter; a cancelled writer at the front lets the readers behind
// it in at once.
TEST(RWMutex, CancelledWaitTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(1);
  RWMutex mu;
  RunCoro(rt.ExecutorAt(0), [](RWMutex* mu) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await mu->RLock());  // a reader holds
    // A writer waits and gives up after a short time.
    asio::steady_timer timer(ex, 20ms);
    auto lock = mu->Lock();
    auto expire = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(lock) || std::move(expire));
    EXPECT_EQ(r.index(), 1u);
    // No writer waits any more: a new reader comes in at once.
    EXPECT_TRUE(mu->TryRLock());
    mu->RUnlock();
    mu->RUnlock();
    // Nobody holds it: the cancelled writer did not keep it.
    EXPECT_TRUE(mu->TryLock());
    mu->Unlock();
  }(&mu));

  // A writer queued behind the holder, with a reader behind it: cancelling
  // the writer admits the reader while the holder (a reader) still holds.
  RunCoro(rt.ExecutorAt(0), [](RWMutex* mu) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await mu->RLock());
    asio::steady_timer timer(ex, 30ms);
    auto reader = asio::co_spawn(
        ex,
        [](RWMutex* mu) -> Task<bool> {
          co_await Yield();  // queues behind the writer
          bool got = co_await mu->RLock();
          if (got) mu->RUnlock();
          co_return got;
        }(mu),
        asio::use_awaitable);
    auto lock = mu->Lock();
    auto expire = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(lock) || std::move(expire));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(co_await std::move(reader));
    mu->RUnlock();
  }(&mu));
}

TEST(Mutex, HoldReleasesWhenItGoes) {
  Runtime rt(1);
  Mutex mu;
  RWMutex rw;
  RunCoro(rt.ExecutorAt(0), [](Mutex* mu, RWMutex* rw) -> Task<void> {
    {
      auto h = co_await mu->Hold();
      EXPECT_TRUE(h);
      EXPECT_FALSE(mu->TryLock());
      auto moved = std::move(h);
      EXPECT_FALSE(h);
      EXPECT_FALSE(mu->TryLock());
    }
    EXPECT_TRUE(mu->TryLock());
    mu->Unlock();
    {
      auto r1 = co_await rw->HoldRead();
      auto r2 = co_await rw->HoldRead();
      EXPECT_EQ(rw->Readers(), 2u);
      r1.Release();
      EXPECT_EQ(rw->Readers(), 1u);
    }
    auto w = co_await rw->HoldWrite();
    EXPECT_FALSE(rw->TryRLock());
  }(&mu, &rw));
  EXPECT_TRUE(rw.TryLock());
}

// Threads waiting blocking and coroutines waiting suspended share one lock.
TEST(RWMutex, ThreadsAndCoroutinesTogether) {
  Runtime rt(2);
  RWMutex mu;
  long value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        mu.LockBlocking();
        ++value;
        mu.Unlock();
        mu.RLockBlocking();
        mu.RUnlock();
      }
    });
  }
  std::vector<std::future<void>> coros;
  for (int c = 0; c < 8; ++c) {
    coros.push_back(asio::co_spawn(
        rt.NextExecutor(),
        [](RWMutex* mu, long* value) -> Task<void> {
          for (int k = 0; k < 100; ++k) {
            EXPECT_TRUE(co_await mu->Lock());
            long v = *value;
            co_await Yield();
            *value = v + 1;
            mu->Unlock();
          }
        }(&mu, &value),
        asio::use_future));
  }
  for (auto& t : threads) t.join();
  for (auto& f : coros) ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(value, 3 * 200 + 8 * 100);
}

}  // namespace
}  // namespace zarvo::async
