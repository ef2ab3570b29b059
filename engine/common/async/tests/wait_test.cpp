// The cancellable wait under its three endings: a wake-up from another
// thread, a wake-up already due when the wait starts, and cancellation of the
// waiting operation. Every ending drops the registration exactly once, also
// when one wait is registered with two sources (Either).
#include "engine/common/async/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/common/async/timeout.h"
#include "tests/support/coro.h"

namespace zarvo::async {
namespace {

using namespace std::chrono_literals;

// A source with one slot, counting registrations and removals.
struct Source {
  std::mutex mu;
  Wake waiter;
  bool fired = false;
  std::atomic<int> registered{0}, removed{0};

  Arm MakeArm() {
    return [this](Wake w) -> Unregister {
      std::lock_guard lk(mu);
      if (fired) {
        w();
        return {};
      }
      waiter = std::move(w);
      registered++;
      return [this] {
        std::lock_guard lk(mu);
        waiter = Wake();
        removed++;
      };
    };
  }
  void Fire() {
    Wake w;
    {
      std::lock_guard lk(mu);
      fired = true;
      w = std::move(waiter);
    }
    w();
  }
  bool Waiting() {
    std::lock_guard lk(mu);
    return static_cast<bool>(waiter);
  }
};

Task<Result<bool>> WaitOn(Source* s) {
  auto w = WaitFor(s->MakeArm());
  bool woke = co_await std::move(w);
  co_return woke;
}

TEST(WaitFor, WokenFromAnotherThread) {
  Source s;
  std::thread firer([&] {
    while (!s.Waiting()) std::this_thread::yield();
    s.Fire();
  });
  auto r = testing::Await(WaitOn(&s));
  firer.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.registered, 1);
  EXPECT_EQ(s.removed, 1);
}

TEST(WaitFor, AlreadyFiredEndsAtOnce) {
  Source s;
  s.Fire();
  auto r = testing::Await(WaitOn(&s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.registered, 0);
}

TEST(WaitFor, CancellationEndsTheWaitAndDropsTheRegistration) {
  Source s;
  testing::Await([](Source* src) -> Task<void> {
    auto wait = WaitOn(src);
    auto r = co_await Timeout(1ms, std::move(wait));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    // Dropped before the race returned, not some time later.
    EXPECT_EQ(src->removed, 1);
    EXPECT_FALSE(src->Waiting());
  }(&s));
  s.Fire();  // a late signal finds nobody and harms nothing
}

TEST(WaitFor, WakeRacingCancellationEndsOnce) {
  // Wake-ups from another thread land before, during and after the
  // cancellation of the same wait; each wait ends once and is unregistered
  // once, whichever came first.
  for (int round = 0; round < 300; ++round) {
    Source s;
    std::atomic<bool> stop{false};
    std::thread firer([&] {
      while (!s.Waiting() && !stop) std::this_thread::yield();
      s.Fire();
    });
    auto r = testing::Await(Timeout(std::chrono::microseconds(round % 50), WaitOn(&s)));
    stop = true;
    firer.join();
    if (r) EXPECT_TRUE(*r);
    else EXPECT_EQ(r.error().Text(), "i/o timeout");
    EXPECT_EQ(s.removed.load(), s.registered.load());
  }
}

Task<Result<bool>> WaitOnEither(Source* a, Source* b) {
  auto w = WaitFor(Either(a->MakeArm(), b->MakeArm()));
  bool woke = co_await std::move(w);
  co_return woke;
}

TEST(Either, EitherSourceEndsTheWaitAndBothRegistrationsGo) {
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    Source s[2];
    std::thread firer([&] {
      while (!s[0].Waiting() || !s[1].Waiting()) std::this_thread::yield();
      s[which].Fire();
    });
    auto r = testing::Await(WaitOnEither(&s[0], &s[1]));
    firer.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    for (auto& x : s) {
      EXPECT_EQ(x.registered, 1);
      EXPECT_EQ(x.removed, 1);
      EXPECT_FALSE(x.Waiting());
    }
  }
}

TEST(Either, SourceAlreadyFiredEndsAtOnceAndDropsTheOther) {
  Source a, b;
  a.Fire();
  auto r = testing::Await(WaitOnEither(&a, &b));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(a.registered, 0);
  EXPECT_EQ(b.registered, 1);
  EXPECT_EQ(b.removed, 1);
  EXPECT_FALSE(b.Waiting());
}

TEST(Either, CancellationDropsBothRegistrations) {
  Source a, b;
  auto r = testing::Await(Timeout(1ms, WaitOnEither(&a, &b)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  for (Source* x : {&a, &b}) {
    EXPECT_EQ(x->removed, 1);
    EXPECT_FALSE(x->Waiting());
  }
}

}  // namespace
}  // namespace zarvo::async
