#include "engine/component/slowdown/slowdown.h"
#include "tests/support/coro.h"

#include <gtest/gtest.h>

namespace zarvo::slowdown {
namespace {

using namespace std::chrono_literals;

using ::zarvo::testing::Await;

TEST(Backoff, ForAttempt) {
  struct Case {
    Backoff b;
    double n;
    Nanoseconds want;
  };
  const Case cases[] = {
      {Backoff(), 0, 100ms},
      {Backoff(), 3, 800ms},
      {Backoff(), 10, 10s},  // 102.4 s, capped
      {Backoff(0, false, 5s, 1s), 0, 1s},  // min above max: always max
      {Backoff(0, false, 5s, 1s), 7, 1s},
      {Backoff(2, true, 10ms, 1s), 0, 10ms},  // jitter has nothing to spread at 0
      {Backoff(2, true, 10ms, 1s), 1e6, 1s},  // huge: the cap, not an overflow
      {Backoff(3, false, 1ms, 1h), 40, 1h},
      {Backoff(1.5, false, 100ms, 10s), 2, 225ms},
  };
  for (const auto& c : cases) EXPECT_EQ(c.b.ForAttempt(c.n), c.want) << c.n;
  Backoff j(2, true, 10ms, 1s);
  for (int i = 0; i < 50; ++i) {
    auto d = j.ForAttempt(3);
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, 80ms);
  }
}

TEST(Backoff, DurationCountsAttempts) {
  Backoff b;
  EXPECT_EQ(b.Duration(), 100ms);
  EXPECT_EQ(b.Duration(), 200ms);
  EXPECT_EQ(b.Attempt(), 2);
  b.AddAttempt();
  EXPECT_EQ(b.Duration(), 800ms);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
}

async::Task<Result<int>> Fails() { co_return Fail(Error("refused")); }
async::Task<Result<int>> Works() { co_return 7; }

TEST(SlowDown, GatesAfterElevenFailures) {
  auto s = New();
  int runs = 0;
  auto failing = [&runs]() -> async::Task<Result<int>> {
    ++runs;
    return Fails();
  };
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(Await(Do<int>(s, async::Context::Background(), failing)));
  EXPECT_EQ(s->backoff().Attempt(), 0);  // nobody waited yet
  EXPECT_FALSE(Await(Do<int>(s, async::Context::Background(), failing)));
  EXPECT_EQ(s->backoff().Attempt(), 1);  // the twelfth waited (about 10 ms)
  EXPECT_EQ(runs, 12);

  // A context that has ended during the wait: its error, no attempt.
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  auto r = Await(Do<int>(s, ctx, failing));
  EXPECT_TRUE(Is(r.error(), errs::Canceled()));
  EXPECT_EQ(runs, 12);

  // One success clears both counts.
  auto ok = Await(Do<int>(s, async::Context::Background(), [] { return Works(); }));
  EXPECT_EQ(ok.value(), 7);
  EXPECT_EQ(s->ErrTimes(), 0);
  EXPECT_EQ(s->backoff().Attempt(), 0);
}

}  // namespace
}  // namespace zarvo::slowdown
