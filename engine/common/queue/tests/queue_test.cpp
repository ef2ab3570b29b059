/*
 * Checks the queue's empty results, its order under a caller that trims it, and its locking under
 * four threads.
 */
#include "engine/common/queue/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace zarvo::queue {
namespace {

struct Delay {
  int64_t time = 0;
  uint16_t delay = 0;
  bool operator==(const Delay&) const = default;
};

TEST(Queue, EmptyGivesZeroValues) {
  Queue<Delay> q(10);
  EXPECT_EQ(q.Pop(), Delay{});
  EXPECT_EQ(q.Last(), Delay{});
  EXPECT_TRUE(q.Copy().empty());
  EXPECT_EQ(q.Len(), 0);
  // The empty braces choose the initializer_list overload, so nothing is added, not even one
  // Delay{}.
  q.Put({});
  EXPECT_EQ(q.Len(), 0);
}

TEST(Queue, DelayHistoryKeepsNewestTen) {
  Queue<Delay> q(10);
  for (int i = 1; i <= 11; ++i) {
    q.Put(Delay{i, static_cast<uint16_t>(i * 10)});
    // Only the eleventh Put passes 10, so just time 1 is dropped.
    if (q.Len() > 10) q.Pop();
  }
  auto h = q.Copy();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front().time, 2);
  EXPECT_EQ(h.back().time, 11);
  EXPECT_EQ(q.Last().delay, 110);
  q.Put({Delay{20, 1}, Delay{21, 2}});
  EXPECT_EQ(q.Last().time, 21);
  EXPECT_EQ(q.Len(), 12);
}

TEST(Queue, ConcurrentPutAndPop) {
  Queue<int> q;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        q.Put(i);
        if (q.Len() > 10) q.Pop();
        (void)q.Copy();
      }
    });
  for (auto& t : ts) t.join();
  // Put, Len and Pop lock separately, so each of the four threads may have one item not yet
  // trimmed: 10 + 4.
  EXPECT_LE(q.Len(), 14);
}

}  // namespace
}  // namespace zarvo::queue
