#include "engine/common/async/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/timeout.h"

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

}  // namespace
}  // namespace zarvo::async
