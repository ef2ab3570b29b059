// The notifier's rule: a wait ends at a Notify() later than the generation
// the waiter read, however close together they come, and a wait that ends
// any way leaves no registration behind.
#include "engine/common/async/notifier.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/async/timeout.h"
#include "tests/support/coro.h"

namespace zarvo::async {
namespace {

using namespace std::chrono_literals;

Task<Result<bool>> WaitAfter(Notifier n, uint64_t gen) {
  auto w = n.Wait(gen);
  bool woke = co_await std::move(w);
  co_return woke;
}

Task<Result<bool>> BothWoken(Notifier n, uint64_t gen) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto a = n.Wait(gen);
  auto b = n.Wait(gen);
  auto [x, y] = co_await (std::move(a) && std::move(b));
  co_return x && y;
}

TEST(Notifier, NotifyFromAnotherThreadWakesEveryWaiter) {
  Notifier n;
  uint64_t gen = n.Generation();
  std::thread notifier([&] {
    while (n.Waiters() < 2) std::this_thread::yield();
    n.Notify();
  });
  auto r = testing::Await(BothWoken(n, gen));
  notifier.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(n.Waiters(), 0u);
  EXPECT_EQ(n.Generation(), gen + 1);
}

TEST(Notifier, NotifyBetweenReadingAndWaitingIsNotLost) {
  Notifier n;
  uint64_t gen = n.Generation();
  n.Notify();
  auto r = testing::Await(WaitAfter(n, gen));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(n.Waiters(), 0u);
}

TEST(Notifier, CancelledWaitLeavesNoRegistration) {
  Notifier n;
  auto r = testing::Await(Timeout(1ms, WaitAfter(n, n.Generation())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  EXPECT_EQ(n.Waiters(), 0u);
  n.Notify();  // finds nobody
}

}  // namespace
}  // namespace zarvo::async
