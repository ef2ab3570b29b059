/*
 * Checks the cache by running short sequences of stores and lookups and comparing its lists, p and
 * Len with values worked out by hand. A lookup can move entries and change p, so the order of
 * calls within a test is part of its setup, while Inspect only copies the state. Two further tests
 * run a long pseudo-random load and several threads, and check bounds rather than exact lists.
 */
#include "engine/common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zarvo::arc {
namespace {

using namespace std::chrono;
using Cache = ARC<std::string, int>;
using Keys = std::vector<std::string>;

// A whole number of seconds, so the rounding in SetWithExpire leaves it unchanged and tests can
// compare it for equality.
const TimePoint kExp = TimePoint(seconds(1'700'000'000));

void Set(Cache& c, const std::string& k, int v = 1) { c.SetWithExpire(k, v, kExp); }

TEST(ARC, NewKeysWithoutLookupsDropOldestOfT1) {
  Cache c(WithSize(2));
  Set(c, "a");
  Set(c, "b");
  // t1 already holds 2 entries and b1 none, so t1 alone fills the capacity. Req then deletes a
  // outright instead of making it a ghost, which is why b1 stays empty.
  Set(c, "c");
  auto s = c.Inspect();
  EXPECT_EQ(s.t1, (Keys{"c", "b"}));
  EXPECT_TRUE(s.b1.empty());
  EXPECT_TRUE(s.t2.empty());
  EXPECT_FALSE(c.Get("a"));
  EXPECT_EQ(c.Len(), 2);
}

TEST(ARC, LookupsPromoteToT2) {
  Cache c(WithSize(4));
  Set(c, "a");
  Set(c, "b");
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Inspect().t2, (Keys{"a"}));
  EXPECT_EQ(c.Get("b"), 1);
  EXPECT_EQ(c.Get("a"), 1);
  auto s = c.Inspect();
  EXPECT_EQ(s.t2, (Keys{"a", "b"}));
  EXPECT_TRUE(s.t1.empty());
  // A store of a live key replaces value and expiry and counts as a hit.
  c.SetWithExpire("b", 9, kExp + seconds(5));
  EXPECT_EQ(c.Inspect().t2, (Keys{"b", "a"}));
  auto got = c.GetWithExpire("b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 9);
  EXPECT_EQ(got->second, kExp + seconds(5));
}

TEST(ARC, LookupOfAbsentKeyChangesNothing) {
  Cache c(WithSize(2));
  Set(c, "a");
  Set(c, "b");
  Set(c, "c");
  auto before = c.Inspect();
  // GetLocked returns before Req for a key that is not in the index, so no list moves.
  EXPECT_FALSE(c.Get("zzz"));
  EXPECT_FALSE(c.GetWithExpire("zzz"));
  auto after = c.Inspect();
  EXPECT_EQ(before.p, after.p);
  EXPECT_EQ(before.t1, after.t1);
  EXPECT_EQ(c.Len(), 2);
}

TEST(ARC, WorkedExampleGhostHit) {
  Cache c(WithSize(2));
  Set(c, "a");
  EXPECT_TRUE(c.Get("a"));  // a -> t2
  Set(c, "b");              // t1 = b
  // t1 and b1 hold 1 entry together, below 2, but all lists hold 2, so Replace runs. With p at 0,
  // t1 is over its target and gives up b.
  Set(c, "c");              // b ghosted into b1
  auto s = c.Inspect();
  EXPECT_EQ(s.t1, (Keys{"c"}));
  EXPECT_EQ(s.t2, (Keys{"a"}));
  EXPECT_EQ(s.b1, (Keys{"b"}));
  EXPECT_EQ(c.Len(), 2);

  // b1 holds 1 ghost and b2 none, so p goes from 0 to 1. t1, with 1 entry, no longer exceeds p,
  // and Replace takes a from t2.
  EXPECT_FALSE(c.Get("b"));  // ghost hit: p rises, a pushed into b2, b to t2 as a ghost
  s = c.Inspect();
  EXPECT_EQ(s.p, 1);
  EXPECT_EQ(s.t1, (Keys{"c"}));
  EXPECT_EQ(s.t2, (Keys{"b"}));
  EXPECT_EQ(s.b2, (Keys{"a"}));
  EXPECT_TRUE(s.b1.empty());
  EXPECT_EQ(c.Len(), 1);     // the ghost in t2 is not counted
  EXPECT_FALSE(c.Get("b"));  // still a ghost
  EXPECT_EQ(c.Len(), 1);

  Set(c, "b", 7);  // revived in place, nothing else pushed out
  s = c.Inspect();
  EXPECT_EQ(s.t2, (Keys{"b"}));
  EXPECT_EQ(s.t1, (Keys{"c"}));
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c.Get("b"), 7);
  EXPECT_EQ(c.Get("c"), 1);
}

TEST(ARC, StoreOfGhostInB2LowersP) {
  Cache c(WithSize(2));
  Set(c, "a");
  c.Get("a");
  Set(c, "b");
  Set(c, "c");
  c.Get("b");      // p = 1, a ghost in b2
  // Lowering p to 0 puts t1 over its target, so c is pushed into b1 to make room.
  Set(c, "a", 5);  // case 3: p falls back to 0, a live in t2
  auto s = c.Inspect();
  EXPECT_EQ(s.p, 0);
  EXPECT_EQ(s.t2.front(), "a");
  EXPECT_EQ(c.Get("a"), 5);
  // The count is 1 here: a is live, while b still sits in t2 as a ghost.
  EXPECT_LE(c.Len(), 2);
}

TEST(ARC, InvariantsHoldUnderMixedLoad) {
  Cache c(WithSize(8));
  uint64_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    // The fixed seed and the unsigned wraparound give the same sequence on every run, so a failure
    // at step i can be repeated.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // 40 possible keys against at most 16 remembered ones keep evictions and ghost hits coming.
    std::string k = std::to_string((x >> 33) % 40);
    if ((x >> 20) & 1)
      Set(c, k, i);
    else
      c.Get(k);
    auto s = c.Inspect();
    const int64_t t1 = s.t1.size(), t2 = s.t2.size(), b1 = s.b1.size(), b2 = s.b2.size();
    ASSERT_LE(t1 + b1, 8) << i;
    ASSERT_LE(t1 + t2, 8) << i;
    ASSERT_LE(t1 + t2 + b1 + b2, 16) << i;
    ASSERT_GE(s.p, 0);
    ASSERT_LE(s.p, 8);
    // Not an equality, because a ghost found by a lookup sits in t2 without being counted.
    ASSERT_LE(c.Len(), t1 + t2);
  }
}

TEST(ARC, ExpiryIsReportedNotEnforced) {
  Cache c(WithSize(2));
  // 10.7 seconds is floored to 10 when stored.
  TimePoint past = TimePoint(seconds(10)) + milliseconds(700);
  c.SetWithExpire("a", 1, past);
  auto got = c.GetWithExpire("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, TimePoint(seconds(10)));
  EXPECT_EQ(c.Get("a"), 1);
}

TEST(ARC, ClearKeepsCapacity) {
  Cache c(WithSize(2));
  Set(c, "a");
  c.Get("a");
  Set(c, "b");
  Set(c, "c");
  // A ghost hit that raises p to 1, so that Clear has a nonzero p to reset.
  c.Get("b");
  ASSERT_EQ(c.Inspect().p, 1);
  c.Clear();
  auto s = c.Inspect();
  EXPECT_EQ(s.p, 0);
  EXPECT_TRUE(s.t1.empty() && s.t2.empty() && s.b1.empty() && s.b2.empty());
  EXPECT_EQ(c.Len(), 0);
  // Three stores leaving two entries show that the capacity is still 2: with 0 none would stay,
  // with a negative one all three.
  Set(c, "x");
  Set(c, "y");
  Set(c, "z");
  EXPECT_EQ(c.Len(), 2);
}

TEST(ARC, NegativeCapacityNeverEvictsZeroHoldsNothing) {
  Cache neg(WithSize(-1));
  // List sizes can neither equal nor fall below -1, so each new key takes the last branch of Req,
  // which evicts nothing.
  for (int i = 0; i < 100; ++i) Set(neg, std::to_string(i));
  EXPECT_EQ(neg.Len(), 100);
  EXPECT_EQ(neg.Get("0"), 1);

  Cache zero(WithSize(0));
  Set(zero, "a");
  EXPECT_EQ(zero.Len(), 0);
  EXPECT_FALSE(zero.Get("a"));
}

TEST(ARC, ConcurrentUseKeepsCountsConsistent) {
  ARC<int, int> c(WithSize(16));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Keys run from 0 to 47, three times the capacity, so threads evict each other's entries.
        // Each value equals its key, which lets any hit be checked.
        int k = (i * 7 + t) % 48;
        if (i % 3 == 0) {
          c.SetWithExpire(k, k, kExp);
        } else if (auto v = c.Get(k)) {
          EXPECT_EQ(*v, k);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c.Len(), 16);
}

}  // namespace
}  // namespace zarvo::arc
