// The dial retry and its stop errors.
#include <gtest/gtest.h>

#include "engine/common/text/format.h"
#include "engine/component/loopback/loopback.h"
#include "engine/tunnel/tests/helpers.h"
#include "platform/zerotier.h"
#include "platform/unavailable.h"

namespace zarvo::tunnel::testing {
namespace {

TEST(ShouldStopRetry, MatchesByIdentityThroughWrapping) {
  struct Case {
    Error err;
    bool stop;
  };
  const Case cases[] = {
      {resolver::ErrIPNotFound(), true},
      {text::Errorf("%w: a.example", resolver::ErrIPNotFound()), true},
      {text::Errorf("dial: %w", text::Errorf("%w: a.example", resolver::ErrIPNotFound())), true},
      {resolver::ErrIPVersion(), true},
      {text::Errorf("lookup: %w", resolver::ErrIPv6Disabled()), true},
      {text::Errorf("%w to: 127.0.0.1:80", loopback::ErrReject()), true},
      {platform::zerotier::ErrNotAvailable(), true},
      {Error("ZeroTier client node is not available in this build"), false},
      {platform::NotInThisBuild("easytier: node library is not available in this build"), true},
      // The same texts made anew are other errors.
      {Error("couldn't find ip"), false},
      {Error("reject loopback connection"), false},
      {Error("easytier: node library is not available in this build"), false},
      // Printed without wrapping: the identity is gone.
      {text::Errorf("%v: a.example", resolver::ErrIPNotFound()), false},
      {errs::Canceled(), false},
      {Error("connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldStopRetry(c.err), c.stop) << c.err.Text();
}

struct Attempts {
  std::atomic<int> dials{0};
  int reported = 0;
  int succeedAt = 0;  // 0: never
  Error err{"refused"};
};

Task<Result<constant::ConnPtr>> DialAttempt(Attempts* a) {
  if (++a->dials == a->succeedAt) co_return constant::ConnPtr(std::make_shared<pipeline::NopConn>());
  co_return Fail(a->err);
}

Result<constant::ConnPtr> RunRetry(Attempts* a, Context ctx) {
  async::Runtime rt(1);
  DialFunc<constant::ConnPtr> dial = [a](Context) { return DialAttempt(a); };
  OnDialError onError = [a](const Error&) { ++a->reported; };
  return Await(rt.ExecutorAt(0), Retry(std::move(ctx), std::move(dial), std::move(onError)));
}

TEST(Retry, StopsOnAStopErrorAfterOneAttempt) {
  Attempts a;
  a.err = text::Errorf("%w: x.example", resolver::ErrIPNotFound());
  auto r = RunRetry(&a, Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "couldn't find ip: x.example");
  EXPECT_EQ(a.dials, 1);
  EXPECT_EQ(a.reported, 1);
}

TEST(Retry, SucceedsOnALaterAttempt) {
  Attempts a;
  a.succeedAt = 3;
  auto r = RunRetry(&a, Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(a.dials, 3);
  EXPECT_EQ(a.reported, 2);
}

// Ten attempts, every failure reported, the last error returned. The
// back-offs between them add up to at most 4.27 s (10 ms doubling, capped
// at 1 s), inside the 5 s a dial is given.
TEST(Retry, GivesUpAfterTenAttempts) {
  Attempts a;
  auto r = RunRetry(&a, Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused");
  EXPECT_EQ(a.dials, 10);
  EXPECT_EQ(a.reported, 10);
}

// A context that ends during the back-off ends the retry with the dial's
// error, not the context's.
TEST(Retry, ContextEndingDuringBackoffKeepsTheDialError) {
  Attempts a;
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  std::thread canceller([&a, cancel = cancel] {
    while (a.dials.load() < 2) std::this_thread::yield();
    cancel();
  });
  auto r = RunRetry(&a, ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused");
  EXPECT_LT(a.dials, 10);
  EXPECT_EQ(a.reported, a.dials.load());
}

}  // namespace
}  // namespace zarvo::tunnel::testing
