/*
 * Exercises the object pool with plain integers, so a result tells where it came from: 100 and up
 * were made by the factory, small numbers were put in by the test. The fixture supplies the clock
 * and records evictions in order, which lets ageing be checked to the microsecond without
 * sleeping.
 */
#include "engine/component/pool/pool.h"
#include "tests/support/coro.h"

#include <gtest/gtest.h>

namespace zarvo::objpool {
namespace {

using namespace std::chrono_literals;

using ::zarvo::testing::Await;

// The factory: 100, 101, ... counted in made.
async::Task<Result<int>> NextNumber(std::shared_ptr<int> made) { co_return 100 + (*made)++; }

// Objects are numbers handed out by the factory; evicted ones are recorded.
struct Fixture {
  std::shared_ptr<int> made = std::make_shared<int>(0);
  std::vector<int> evicted;
  // The pool's clock and evict callbacks reach the fixture through its address, so it must not
  // move and must outlive the pool.
  Clock::time_point now{};
  Pool<int> Make(std::vector<Option<int>> extra = {}) {
    std::vector<Option<int>> opts{WithAge<int>(15000), WithSize<int>(10),
                                  WithEvict<int>([this](int& v) { evicted.push_back(v); }),
                                  WithClock<int>([this] { return now; })};
    // Options are applied in order, so one passed in extra overrides the default above.
    for (auto& o : extra) opts.push_back(o);
    return New<int>([made = made](async::Context) { return NextNumber(made); }, opts);
  }
};

TEST(Pool, FactoryWhenEmptyAndFifoReuse) {
  Fixture f;
  auto p = f.Make();
  EXPECT_EQ(Await(p->Get()).value(), 100);
  EXPECT_EQ(Await(p->Get()).value(), 101);  // nothing queued until Put
  p->Put(1);
  f.now += 1s;
  p->Put(2);
  EXPECT_EQ(Await(p->Get()).value(), 1);  // idle longest first
  EXPECT_EQ(Await(p->Get()).value(), 2);
  EXPECT_EQ(Await(p->Get()).value(), 102);
}

TEST(Pool, FullQueueAndAge) {
  Fixture f;
  auto p = f.Make();
  for (int i = 0; i < 11; ++i) p->Put(i);
  EXPECT_EQ(f.evicted, std::vector<int>{10});  // the eleventh is evicted at once

  Fixture g;
  auto q = g.Make();
  q->Put(1);
  g.now += 1000ms;
  q->Put(2);
  // The age is cut to whole milliseconds and must exceed the limit: 16000 > 15000 evicts 1, while
  // 15000 > 15000 is false and 2 is handed out.
  g.now += 15000ms + 900us;  // 1 idle 16000.9 ms, 2 idle 15000.9 ms (counts as 15000)
  EXPECT_EQ(Await(q->Get()).value(), 2);
  EXPECT_EQ(g.evicted, std::vector<int>{1});
}

TEST(Pool, DroppingTheHandleEvictsIdleObjects) {
  Fixture f;
  {
    // The inner scope drops the last handle while the fixture is still there to record the
    // evictions.
    auto p = f.Make();
    p->Put(5);
    p->Put(6);
  }
  EXPECT_EQ(f.evicted, (std::vector<int>{5, 6}));
}

TEST(Pool, FactoryErrorIsReturned) {
  auto p = New<int>([](async::Context) -> async::Task<Result<int>> { co_return Fail(Error("dial failed")); });
  EXPECT_EQ(Await(p->Get()).error().Text(), "dial failed");
}

}  // namespace
}  // namespace zarvo::objpool
