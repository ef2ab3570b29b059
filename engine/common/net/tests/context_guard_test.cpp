#include "engine/common/net/context_guard.h"

#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"

namespace zarvo::net {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using async::Runtime;

TEST(ContextGuard, ReportsWhyHandshakeWasCut) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto p = RunOn(ex, MakeTcpPair());
  auto spy = std::make_shared<CloseSpy>(p.a, rt.ContextAt(0));
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 50ms);
  auto r = RunOn(ex, [](async::Context ctx, ConnPtr c) -> Task<Result<size_t>> {
    auto guard = SetupContextForConn(ctx, c);
    std::array<uint8_t, 4> b{};
    auto n = co_await c->Read(b);  // the peer never answers
    guard(&n);
    co_return n;
  }(ctx, spy));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::ContextDeadline()));
  // The deadline ended on the timer thread; the close ran on the executor.
  EXPECT_EQ(spy->closes.load(), 1);
  EXPECT_EQ(spy->off_executor.load(), 0);

  // Finished before the deadline: the caller's own error stays.
  auto p2 = RunOn(ex, MakeTcpPair());
  auto [ctx2, cancel2] = async::WithCancel(async::Context::Background());
  p2.b->Close();
  auto r2 = RunOn(ex, [](async::Context ctx, ConnPtr c) -> Task<Result<size_t>> {
    auto guard = SetupContextForConn(ctx, c);
    std::array<uint8_t, 4> b{};
    auto n = co_await c->Read(b);
    guard(&n);
    co_return n;
  }(ctx2, p2.a));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), errs::EOF_()));
  cancel();
  cancel2();
}

}  // namespace
}  // namespace zarvo::net
