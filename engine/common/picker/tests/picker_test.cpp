#include "engine/common/picker/picker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zarvo::picker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Attempt = Picker<int>::Attempt;

// An attempt that ends with r once gate opens; saw_cancel (the test's own
// flag, alive until the race has run) records whether ctx had ended by then.
async::Task<zarvo::Result<int>> Gated(once::Latch gate, async::Context ctx, zarvo::Result<int> r,
                                      bool* saw_cancel) {
  co_await gate.AsyncWait();
  if (saw_cancel) *saw_cancel = ctx.Done();
  co_return r;
}

// An attempt that fails with ctx's error once ctx ends.
async::Task<zarvo::Result<int>> FailWhenDone(async::Context ctx) {
  co_await ctx.Wait();
  co_return Fail(*ctx.Err());
}

// Runs the race on one io_context; `gates` open the attempts in a chosen
// order, so "who finished first" is decided by the test.
struct Race {
  asio::io_context io;
  std::shared_ptr<Picker<int>> p;
  async::Context ctx = async::Context::Background();
  Race() {
    // A plain cancellable context: the time-out path has its own test.
    auto [c, cancel] = async::WithCancel(async::Context::Background());
    ctx = c;
    p = Picker<int>::New(c, cancel);
  }

  Attempt After(const once::Latch& gate, zarvo::Result<int> r, bool* saw_cancel = nullptr) {
    return [gate, c = ctx, r, saw_cancel] { return Gated(gate, c, r, saw_cancel); };
  }
  int Wait() {
    auto f = asio::co_spawn(io, p->Wait(), asio::use_future);
    io.run();
    return f.get();
  }
};

TEST(Picker, NoAttemptsGiveZero) {
  Race r;
  EXPECT_EQ(r.Wait(), 0);
  EXPECT_FALSE(r.p->Error());
  EXPECT_TRUE(r.ctx.Done());  // Wait ended the context
}

TEST(Picker, FirstSuccessWinsAndEndsTheContext) {
  Race r;
  once::Latch g1, g2, g3;
  bool third_saw_cancel = false;
  r.p->Go(r.io.get_executor(), r.After(g1, 1));
  r.p->Go(r.io.get_executor(), r.After(g2, 2));
  r.p->Go(r.io.get_executor(), r.After(g3, 3, &third_saw_cancel));
  auto f = asio::co_spawn(r.io, r.p->Wait(), asio::use_future);
  r.io.poll();
  g2.Release();  // the second finishes first
  r.io.poll();
  EXPECT_TRUE(r.ctx.Done());
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);  // the others still count
  g3.Release();
  g1.Release();
  r.io.run();
  EXPECT_EQ(f.get(), 2);
  EXPECT_TRUE(third_saw_cancel);
  EXPECT_FALSE(r.p->Error());
}

TEST(Picker, FirstErrorIsKept) {
  Race r;
  once::Latch g1, g2, g3;
  r.p->Go(r.io.get_executor(), r.After(g1, Fail(Error("slow failure"))));
  r.p->Go(r.io.get_executor(), r.After(g2, Fail(Error("quick failure"))));
  r.p->Go(r.io.get_executor(), r.After(g3, 30));
  r.io.poll();
  g2.Release();
  r.io.poll();
  g1.Release();
  r.io.poll();
  g3.Release();  // a later success still wins
  EXPECT_EQ(r.Wait(), 30);
  ASSERT_TRUE(r.p->Error());
  EXPECT_EQ(r.p->Error()->Text(), "quick failure");
  EXPECT_TRUE(r.p->Close().has_value());
  EXPECT_TRUE(r.p->Close().has_value());
}

TEST(Picker, AllFailAndThrowingAttempt) {
  Race r;
  once::Latch g;
  r.p->Go(r.io.get_executor(), r.After(g, Fail(Error("first"))));
  r.p->Go(r.io.get_executor(), []() -> async::Task<zarvo::Result<int>> {
    throw std::runtime_error("boom");
    co_return 1;
  });
  r.io.poll();
  g.Release();
  EXPECT_EQ(r.Wait(), 0);
  ASSERT_TRUE(r.p->Error());
  EXPECT_EQ(r.p->Error()->Text(), "boom");
}

TEST(Picker, TimeoutEndsTheAttempts) {
  // The deadline's thread posts into this context and signals it after
  // letting go of its lock, so the context is never destroyed.
  static auto& io = *new asio::io_context;
  auto [p, ctx] = WithTimeout<int>(async::Context::Background(), 20ms);
  p->Go(io.get_executor(), [c = ctx] { return FailWhenDone(c); });
  auto f = asio::co_spawn(io, p->Wait(), asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), 0);
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error()->Text(), "context deadline exceeded");
}

}  // namespace
}  // namespace zarvo::picker
