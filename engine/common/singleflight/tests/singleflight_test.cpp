#include "engine/common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace zarvo::singleflight {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void WaitForJoiners(const Group<int>& g, const std::string& key, int n) {
  while (g.Joiners(key) < n) std::this_thread::yield();
}

// A call that counts its runs (when asked to) and gives value once release
// opens.
template <class T>
async::Task<zarvo::Result<T>> WhenReleased(once::Latch release, T value,
                                           std::shared_ptr<std::atomic<int>> runs = nullptr) {
  if (runs) ++*runs;
  co_await release.AsyncWait();
  co_return value;
}

TEST(Group, ConcurrentDoRunsOnceAndShares) {
  Group<int> g;
  once::Latch release;
  std::atomic<int> runs{0};
  auto fn = [&]() -> zarvo::Result<int> {
    ++runs;
    release.Wait();
    return 7;
  };
  constexpr int kCallers = 8;
  std::vector<Result<int>> got(kCallers);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { got[0] = g.Do("k", fn); });
  while (runs == 0) std::this_thread::yield();
  for (int i = 1; i < kCallers; ++i) ts.emplace_back([&, i] { got[i] = g.Do("k", fn); });
  WaitForJoiners(g, "k", kCallers - 1);
  release.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& r : got) {
    EXPECT_EQ(r.Val, 7);
    EXPECT_FALSE(r.Err);
    EXPECT_TRUE(r.Shared);  // the runner too: others joined
  }
  // Finished and not stored: the next call runs again, alone.
  auto lone = g.Do("k", fn);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(lone.Shared);
}

TEST(Group, StoredResultAnswersLaterCallers) {
  Group<int> g(true);
  int runs = 0;
  auto fail = [&]() -> zarvo::Result<int> {
    ++runs;
    return Fail(Error("load failed"));
  };
  auto first = g.Do("geo", fail);
  EXPECT_FALSE(first.Shared);
  ASSERT_TRUE(first.Err);
  auto kept = g.Do("geo", fail);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(kept.Shared);
  EXPECT_TRUE(Is(*kept.Err, *first.Err));
  // The loaders forget a failed key so that the next caller retries.
  g.Forget("geo");
  g.Do("geo", fail);
  EXPECT_EQ(runs, 2);
  g.Reset();
  g.Do("geo", fail);
  EXPECT_EQ(runs, 3);
}

TEST(Group, ForgetAndResetOnMissingKeysDoNothing) {
  Group<int> g;
  g.Reset();
  g.Forget("nothing");
  EXPECT_EQ(g.Do("a", [] { return zarvo::Result<int>(1); }).Val, 1);
}

TEST(Group, ForgetWhileRunningStartsASecondRun) {
  Group<int> g;
  once::Latch release_first, release_second;
  Result<int> first, joined, second;
  std::thread a([&] {
    first = g.Do("k", [&]() -> zarvo::Result<int> {
      release_first.Wait();
      return 1;
    });
  });
  while (!g.Has("k")) std::this_thread::yield();
  std::thread b([&] { joined = g.Do("k", [] { return zarvo::Result<int>(-1); }); });
  WaitForJoiners(g, "k", 1);
  g.Forget("k");
  EXPECT_FALSE(g.Has("k"));
  std::thread c([&] {
    second = g.Do("k", [&]() -> zarvo::Result<int> {
      release_second.Wait();
      return 2;
    });
  });
  while (!g.Has("k")) std::this_thread::yield();
  // The first run ends while the second is in flight: its waiters get its
  // outcome and the second run's entry stays.
  release_first.Release();
  a.join();
  b.join();
  EXPECT_EQ(first.Val, 1);
  EXPECT_EQ(joined.Val, 1);
  EXPECT_TRUE(joined.Shared);
  ASSERT_TRUE(g.Has("k"));
  auto p = g.DoChan(asio::system_executor(), "k", nullptr);  // joins: fn unused
  EXPECT_EQ(g.Joiners("k"), 1);
  release_second.Release();
  c.join();
  EXPECT_EQ(second.Val, 2);
  EXPECT_EQ(p.Get().Val, 2);
  EXPECT_TRUE(p.Get().Shared);
}

TEST(Group, DoChanAndDoJoinersGetTheSameOutcome) {
  Group<std::string> g;
  asio::io_context io;
  once::Latch release;
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto fn = [release, runs] { return WhenReleased<std::string>(release, "answer", runs); };
  auto starter = g.DoChan(io.get_executor(), "q", fn);
  auto chan_joiner = g.DoChan(io.get_executor(), "q", fn);
  Result<std::string> do_joined;
  std::thread t([&] { do_joined = g.Do("q", [] { return zarvo::Result<std::string>("never"); }); });
  while (g.Joiners("q") < 2) std::this_thread::yield();
  std::thread runner([&] { io.run(); });
  release.Release();
  t.join();
  runner.join();
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(starter.Get().Val, "answer");
  EXPECT_TRUE(starter.Get().Shared);
  EXPECT_EQ(chan_joiner.Get().Val, "answer");
  EXPECT_TRUE(chan_joiner.Get().Shared);
  EXPECT_EQ(do_joined.Val, "answer");
  EXPECT_TRUE(do_joined.Shared);
}

TEST(Group, ManyCoroutineCallersShareOneRun) {
  Group<int> g;
  asio::io_context io;
  once::Latch release;
  auto runs = std::make_shared<std::atomic<int>>(0);
  constexpr int kCallers = 50;
  std::atomic<int> ok{0};
  Group<int>::AsyncFn fn = [release, runs] { return WhenReleased(release, 99, runs); };
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          std::string key = "name";
          auto r = co_await g.DoAsync(key, fn);
          if (r.Val == 99 && !r.Err && r.Shared) ++ok;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      auto work = asio::make_work_guard(io);
      io.run_for(5s);
    });
  while (g.Joiners("name") < kCallers - 1) std::this_thread::yield();
  release.Release();
  while (ok + 0 < kCallers && !io.stopped()) std::this_thread::yield();
  io.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(ok, kCallers);
}

// A fault inside the call reaches every waiter as an error; the process
// goes on and nobody is left waiting.
TEST(Group, FaultReachesEveryWaiterAsAnError) {
  Group<int> g;
  asio::io_context io;
  once::Latch release;
  const Error cause("disk on fire");
  Result<int> by_do, joined;
  std::thread thrower([&] {
    by_do = g.Do("k", [&]() -> zarvo::Result<int> {
      release.Wait();
      throw cause;
    });
  });
  while (!g.Has("k")) std::this_thread::yield();
  auto p = g.DoChan(io.get_executor(), "k", nullptr);
  std::thread joiner([&] { joined = g.Do("k", [] { return zarvo::Result<int>(0); }); });
  WaitForJoiners(g, "k", 2);
  release.Release();
  thrower.join();
  joiner.join();
  for (const Result<int>* r : {&by_do, &joined}) {
    ASSERT_TRUE(r->Err);
    EXPECT_TRUE(IsPanic(*r->Err));
    EXPECT_TRUE(Is(*r->Err, cause));
    EXPECT_EQ(r->Err->Text().rfind("disk on fire\n\n", 0), 0u) << r->Err->Text();
  }
  auto chan = p.Get();
  ASSERT_TRUE(chan.Err);
  EXPECT_TRUE(Is(*chan.Err, cause));
  EXPECT_TRUE(chan.Shared);

  // A thrown standard exception and a throwing coroutine behave the same.
  auto r = g.Do("std", []() -> zarvo::Result<int> { throw std::runtime_error("bad index"); });
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(As<PanicError>(*r.Err)->value, "bad index");
  auto pc = g.DoChan(io.get_executor(), "co", []() -> async::Task<zarvo::Result<int>> {
    throw std::logic_error("in coroutine");
    co_return 1;
  });
  io.run();
  ASSERT_TRUE(pc.Get().Err);
  EXPECT_EQ(As<PanicError>(*pc.Get().Err)->value, "in coroutine");
}

TEST(Group, DestroyedCallEndsWaitersWithTaskExit) {
  Group<int> g;
  std::optional<Group<int>::Pending> p;
  {
    asio::io_context io;
    p = g.DoChan(io.get_executor(), "k", []() -> async::Task<zarvo::Result<int>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return 1;
    });
    io.poll();  // the call is now parked on its timer
  }
  // The executor is gone and with it the call's coroutine.
  ASSERT_TRUE(p->Ready());
  auto r = p->Get();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Is(*r.Err, ErrTaskExit()));
  EXPECT_EQ(g.Joiners("k"), 0);
}

TEST(Group, CancelledWaitLeavesTheCallRunning) {
  using namespace asio::experimental::awaitable_operators;
  Group<int> g;
  asio::io_context io;
  once::Latch release;
  auto p = g.DoChan(io.get_executor(), "k", [release] { return WhenReleased(release, 5); });
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto fut = asio::co_spawn(
      io,
      [&, ctx = ctx]() -> async::Task<bool> {
        auto got = p.Wait();
        auto ended = ctx.Wait();
        auto r = co_await (std::move(got) || std::move(ended));
        co_return r.index() == 1;
      },
      asio::use_future);
  io.poll();
  cancel();
  io.poll();
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fut.get());  // the caller's context won
  EXPECT_FALSE(p.Ready());
  release.Release();
  io.run();
  EXPECT_EQ(p.Get().Val, 5);
}

}  // namespace
}  // namespace zarvo::singleflight
