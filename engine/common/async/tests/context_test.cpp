#include "engine/common/async/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/timeout.h"
#include "tests/support/coro.h"

namespace zarvo::async {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A later cancel does not change the cause.
  cancel_child(Error("other"));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::promise<void> done;
  auto reg = ctx.OnDone([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(Is(*ctx.Err(), errs::ContextDeadline()));
  // A child may not outlive its parent's deadline.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, ValuesAreFoundThroughDerivedContexts) {
  static const ContextKey<std::string> kUser{"user"};
  static const ContextKey<int> kOther{"other"};
  Context v = WithValue(Context::Background(), kUser, std::string("alice"));
  auto [c, cancel] = WithCancel(v);
  ASSERT_NE(c.Value(kUser), nullptr);
  EXPECT_EQ(*c.Value(kUser), "alice");
  EXPECT_EQ(c.Value(kOther), nullptr);
  // A value context shares its parent's cancellation.
  auto [p, cp] = WithCancel(Context::Background());
  Context pv = WithValue(p, kOther, 7);
  cp();
  EXPECT_TRUE(pv.Done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    auto reg = ctx.OnDone([&] { ++runs; });
  }
  auto kept = ctx.OnDone([&] { ++runs; });
  cancel();
  EXPECT_EQ(runs, 1);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

Task<Result<int>> Forever() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return 1;
}

Task<Result<int>> Quick() { co_return 42; }

TEST(Context, BindAndTimeoutCancelTheLoser) {
  boost::asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto f1 = boost::asio::co_spawn(io, Bind(ctx, Forever()), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(io, Timeout(20ms, Forever()), boost::asio::use_future);
  auto f3 = boost::asio::co_spawn(io, Timeout(1h, Quick()), boost::asio::use_future);
  auto f4 = boost::asio::co_spawn(io, Sleep(Context::Background(), 5ms), boost::asio::use_future);
  io.run();
  canceller.join();
  auto r1 = f1.get();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(Is(r1.error(), errs::Canceled()));
  auto r2 = f2.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "i/o timeout");
  EXPECT_EQ(f3.get().value(), 42);
  EXPECT_TRUE(f4.get().has_value());
}

TEST(Context, ConcurrentCancelAndRegisterIsSafe) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    std::thread t([c = cancel] { c(); });
    std::vector<Context::Registration> regs;
    for (int i = 0; i < 20; ++i) regs.push_back(ctx.OnDone([&] { runs++; }));
    t.join();
    EXPECT_EQ(runs.load(), 20);
  }
}

TEST(Context, FinishedWaitsLeaveNoRegistration) {
  // One long-lived context, many operations bound to it: each registration
  // goes when its operation finishes, whichever side of the race won.
  auto [ctx, cancel] = WithCancel(Context::Background());
  testing::Await([](Context c) -> Task<void> {
    for (int i = 0; i < 100000; ++i) {
      auto quick = Quick();
      auto r = co_await Bind(c, std::move(quick));
      CO_ASSERT_EQ(r.value_or(0), 42);
    }
    CO_ASSERT_EQ(c.Registrations(), 0u);
    for (int i = 0; i < 100; ++i) CO_ASSERT_OK(co_await Sleep(c, std::chrono::microseconds(1)));
    // The bound operation loses to an outer time limit: the context's wait
    // is cancelled with it and leaves nothing behind either.
    auto forever = Forever();
    auto bound = Bind(c, std::move(forever));
    auto lost = co_await Timeout(5ms, std::move(bound));
    CO_ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().Text(), "i/o timeout");
    EXPECT_EQ(c.Registrations(), 0u);
  }(ctx));
  EXPECT_FALSE(ctx.Done());

  // Derived contexts register with their parent until they end or go away.
  {
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < 1000; ++i) children.push_back(WithCancel(ctx));
    EXPECT_EQ(ctx.Registrations(), 1000u);
    for (size_t i = 0; i < children.size(); i += 2) children[i].second();
    EXPECT_EQ(ctx.Registrations(), 500u);
  }
  EXPECT_EQ(ctx.Registrations(), 0u);
}

TEST(Context, WaitOnAContextThatNeverEndsStillLosesItsRace) {
  // Background keeps no registrations at all; a wait on it must still be
  // there to be cancelled when the other side of its race finishes.
  testing::Await([]() -> Task<void> {
    auto nap = Sleep(Context::Background(), 1ms);
    CO_ASSERT_OK(co_await std::move(nap));
    auto never = [](Context c) -> Task<Result<int>> {
      co_await c.Wait();
      co_return 1;
    }(Context::Background());
    auto r = co_await Timeout(1ms, std::move(never));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "i/o timeout");
  }());
}

TEST(Context, OnDoneWithAnExecutorRunsThere) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto loop_thread = testing::RunOn(ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());

  // A deadline ends on the timer thread; the callback still runs on ex.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  std::promise<std::thread::id> ran_on;
  auto reg = ctx.OnDone(ex, [&] { ran_on.set_value(std::this_thread::get_id()); });
  auto f = ran_on.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), loop_thread);

  // Released before its turn came: it never runs.
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  boost::asio::post(ex, [gate_f] { gate_f.wait(); });  // holds the loop
  auto [c2, cancel2] = WithCancel(Context::Background());
  std::atomic<bool> ran{false};
  auto reg2 = c2.OnDone(ex, [&] { ran = true; });
  cancel2();  // queues the call behind the blocked loop
  reg2.Release();
  gate.set_value();
  testing::RunOn(ex, []() -> Task<void> { co_return; }());  // the queue has drained
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, OffloadRunsOnThePoolAndResumesOnTheCaller) {
  Runtime rt(1);
  auto r = testing::RunOn(rt.ExecutorAt(0), []() -> Task<std::pair<bool, bool>> {
    auto caller = std::this_thread::get_id();
    auto pool_thread = co_await Offload([] { return std::this_thread::get_id(); });
    bool back_home = std::this_thread::get_id() == caller;
    auto take = [s = std::string("only once")]() mutable { return std::move(s); };
    std::string moved = co_await Offload(std::move(take));
    co_await Offload([] {});
    co_return std::make_pair(pool_thread != caller && moved == "only once", back_home);
  }());
  EXPECT_TRUE(r.first);
  EXPECT_TRUE(r.second);
}

}  // namespace
}  // namespace zarvo::async
