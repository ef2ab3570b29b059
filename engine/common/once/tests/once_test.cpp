/*
 * Checks that wrapped functions run a single time, with callers racing or the function throwing,
 * that a guard can be re-armed, and that a latch frees both a blocked thread and a suspended
 * coroutine. Counters raised inside the functions show how often they really ran.
 */
#include "engine/common/once/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/common/once/latch.h"

namespace zarvo::once {
namespace {

TEST(OnceValue, TenCallersOneRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  auto get = OnceValue<int>([&] {
    while (!go) std::this_thread::yield();  // hold the run while others arrive
    // A second run would return 84, so the checks on the returned values would expose it too.
    return ++runs * 42;
  });
  std::vector<std::thread> ts;
  std::vector<int> got(10);
  for (int i = 0; i < 10; ++i) ts.emplace_back([&, i] { got[i] = get(); });
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
  for (int v : got) EXPECT_EQ(v, 42);
  EXPECT_EQ(get(), 42);
}

TEST(OnceFunc, FailureIsRememberedNotRetried) {
  int runs = 0;
  auto f = OnceFunc([&] {
    ++runs;
    throw std::runtime_error("no bundle");
  });
  for (int i = 0; i < 3; ++i) {
    try {
      f();
      // Reached only if f returns normally; later calls must rethrow the stored exception, not
      // pass silently.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no bundle");
    }
  }
  EXPECT_EQ(runs, 1);

  auto v = OnceValue<std::string>([&]() -> std::string { throw std::logic_error("x"); });
  EXPECT_THROW(v(), std::logic_error);
  EXPECT_THROW(v(), std::logic_error);

  int ok = 0;
  auto g = OnceFunc([&] { ++ok; });
  g();
  g();
  EXPECT_EQ(ok, 1);
}

TEST(Once, ResetAndDone) {
  Once o;
  Reset(o);  // never ran: stays armed
  EXPECT_FALSE(Done(o));
  int runs = 0;
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_TRUE(Done(o));
  EXPECT_EQ(runs, 1);
  Reset(o);
  EXPECT_FALSE(Done(o));
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  // A throwing function still counts as run.
  Once t;
  // Once does not store the exception: it passes through to the caller, while the destructor of
  // SetDone sets the flag during unwinding.
  EXPECT_THROW(t.Do([] { throw 1; }), int);
  EXPECT_TRUE(Done(t));
}

TEST(Latch, ThreadsAndCoroutinesAreReleased) {
  Latch l;
  EXPECT_FALSE(l.Released());
  std::thread waiter([&] { l.Wait(); });
  boost::asio::io_context io;
  bool resumed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> async::Task<void> {
        co_await l.AsyncWait();
        resumed = l.Released();
      },
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(resumed);
  l.Release();
  l.Release();
  waiter.join();
  // Release alone does not run the coroutine body. It resumes on the executor of io, so io must be
  // driven before resumed can change.
  io.run();
  EXPECT_TRUE(resumed);
  l.Wait();  // released: returns at once
}

}  // namespace
}  // namespace zarvo::once
