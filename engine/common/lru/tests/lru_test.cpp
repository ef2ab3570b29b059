#include "engine/common/lru/lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::lru {
namespace {

using namespace std::chrono;

// A manual clock in whole seconds.
struct FakeClock {
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'000'000);
  WithClock Option() const {
    auto n = now;
    return WithClock([n] { return TimePoint(seconds(*n)); });
  }
  void Advance(int64_t s) const { *now += s; }
  TimePoint At(int64_t offset) const { return TimePoint(seconds(*now + offset)); }
};

using Cache = LruCache<std::string, int>;

std::vector<std::string> Keys(Cache& c, std::initializer_list<const char*> candidates) {
  std::vector<std::string> out;
  for (const char* k : candidates)
    if (c.Exist(k)) out.push_back(k);
  return out;
}

TEST(LruCache, SizeEvictionFollowsRecency) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;  // "s:x" store, "g:x" lookup
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"oldest goes", {"s:a", "s:b", "s:c"}, {"b", "c"}},
      {"lookup renews", {"s:a", "s:b", "g:a", "s:c"}, {"a", "c"}},
      {"store renews", {"s:a", "s:b", "s:a", "s:c"}, {"a", "c"}},
      {"existing key evicts nothing", {"s:a", "s:b", "s:b", "s:b"}, {"a", "b"}},
  };
  for (const auto& tc : cases) {
    Cache c(WithSize(2));
    for (const auto& op : tc.ops) {
      std::string k = op.substr(2);
      if (op[0] == 's')
        c.Set(k, 1);
      else
        c.Get(k);
    }
    EXPECT_EQ(Keys(c, {"a", "b", "c"}), tc.want) << tc.name;
    EXPECT_EQ(c.Len(), tc.want.size()) << tc.name;
  }
}

TEST(LruCache, NonPositiveLimitsMeanUnbounded) {
  for (int64_t size : {0, -1}) {
    Cache c{WithSize(size), WithAge(size)};
    for (int i = 0; i < 1000; ++i) c.Set(std::to_string(i), i);
    EXPECT_EQ(c.Len(), 1000u);
    auto got = c.GetWithExpire("0");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, TimePoint{});  // no aging: expiry 0 = the Unix epoch
  }
}

TEST(LruCache, EnforcingExpiry) {
  FakeClock clk;
  // Expiry equal to now is already expired: the sweep ending the store drops it.
  {
    Cache c(WithAge(10), clk.Option());
    c.SetWithExpire("a", 1, clk.At(0));
    EXPECT_EQ(c.Len(), 0u);
  }
  // Behind a live entry it survives the sweep, then a lookup removes it.
  {
    Cache c(WithAge(10), clk.Option());
    c.Set("live", 1);
    c.SetWithExpire("a", 2, clk.At(0));
    EXPECT_EQ(c.Len(), 2u);
    EXPECT_TRUE(c.Exist("a"));  // Exist checks no expiry
    EXPECT_FALSE(c.Get("a"));
    EXPECT_FALSE(c.Exist("a"));
    EXPECT_EQ(c.Len(), 1u);
  }
  // Sub-second parts of an explicit expiry are dropped.
  {
    Cache c(WithAge(10), clk.Option());
    c.SetWithExpire("a", 1, clk.At(5) + milliseconds(900));
    auto got = c.GetWithExpire("a");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, clk.At(5));
  }
}

TEST(LruCache, AgeWithAndWithoutUpdateOnGet) {
  FakeClock clk;
  Cache plain(WithAge(10), clk.Option());
  Cache renewing(WithAge(10), WithUpdateAgeOnGet(), clk.Option());
  plain.Set("k", 1);
  renewing.Set("k", 1);
  for (int i = 0; i < 5; ++i) {
    clk.Advance(9);
    EXPECT_TRUE(renewing.Get("k")) << i;
  }
  FakeClock clk2;
  Cache plain2(WithAge(10), clk2.Option());
  plain2.Set("k", 1);
  clk2.Advance(9);
  EXPECT_TRUE(plain2.Get("k"));  // a lookup does not renew without update-age
  clk2.Advance(1);               // exactly 10 s after the store
  EXPECT_FALSE(plain2.Get("k"));
  EXPECT_FALSE(plain2.Exist("k"));
}

TEST(LruCache, UpdateAgeOnGetWithoutAgeChangesNothing) {
  FakeClock clk;
  Cache c(WithUpdateAgeOnGet(), clk.Option());
  c.Set("k", 1);
  clk.Advance(1000);
  auto got = c.GetWithExpire("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, TimePoint{});
}

TEST(LruCache, SweepStopsAtFirstLiveEntry) {
  FakeClock clk;
  Cache c(WithAge(100), clk.Option());
  c.Set("front", 1);                        // expires in 100 s
  c.SetWithExpire("behind", 2, clk.At(5));  // expires in 5 s
  clk.Advance(10);
  c.Set("other", 3);  // the sweep stops at "front"
  EXPECT_TRUE(c.Exist("behind"));
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_FALSE(c.Get("behind"));
  EXPECT_EQ(c.Len(), 2u);
}

TEST(LruCache, SweepAfterExpiredLookupRemovesExpiredFront) {
  FakeClock clk;
  Cache c(WithAge(10), clk.Option());
  c.Set("a", 1);
  c.Set("b", 2);
  clk.Advance(10);
  EXPECT_FALSE(c.Get("b"));  // removes b, then the sweep removes a
  EXPECT_EQ(c.Len(), 0u);
}

TEST(LruCache, StaleModeKeepsAndReportsExpiredEntries) {
  FakeClock clk;
  Cache c(WithSize(8), WithAge(10), WithStale(true), clk.Option());
  c.SetWithExpire("a", 1, clk.At(-100));
  c.Set("b", 2);
  clk.Advance(1000);
  c.Set("c", 3);
  auto a = c.GetWithExpire("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, 1);
  EXPECT_EQ(a->second, clk.At(-1100));
  EXPECT_EQ(c.Get("b"), 2);
  EXPECT_EQ(c.Len(), 3u);

  // Without an age, past expiry times are never enforced either.
  Cache noage(clk.Option());
  noage.SetWithExpire("x", 9, clk.At(-5));
  noage.Set("y", 1);
  EXPECT_EQ(noage.Get("x"), 9);
}

TEST(LruCache, GetOrStore) {
  FakeClock clk;
  Cache c(WithAge(10), WithUpdateAgeOnGet(), WithSize(2), clk.Option());
  int calls = 0;
  auto make = [&] {
    ++calls;
    return 7;
  };
  EXPECT_EQ(c.GetOrStore("a", make), std::make_pair(7, false));
  c.Set("b", 1);
  clk.Advance(5);
  EXPECT_EQ(c.GetOrStore("a", make), std::make_pair(7, true));
  EXPECT_EQ(calls, 1);
  // The hit renewed a's recency and expiry.
  c.Set("c", 1);
  EXPECT_EQ(Keys(c, {"a", "b", "c"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(c.GetWithExpire("a")->second, clk.At(10));
}

TEST(LruCache, Compute) {
  Cache c(WithSize(2));
  // Delete of an absent key stores nothing.
  auto r = c.Compute("x", [](const int& old, bool loaded) {
    EXPECT_FALSE(loaded);
    EXPECT_EQ(old, 0);
    return std::make_pair(5, true);
  });
  EXPECT_EQ(r, std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("x"));
  // Keeping a value for an absent key inserts it, evicting the oldest.
  c.Set("a", 1);
  c.Set("b", 2);
  r = c.Compute("x", [](const int&, bool) { return std::make_pair(5, false); });
  EXPECT_EQ(r, std::make_pair(5, true));
  EXPECT_EQ(Keys(c, {"a", "b", "x"}), (std::vector<std::string>{"b", "x"}));
  // Increment and delete of a present key.
  r = c.Compute("x",
                [](const int& old, bool loaded) { return std::make_pair(old + (loaded ? 1 : 100), false); });
  EXPECT_EQ(r, std::make_pair(6, true));
  r = c.Compute("x", [](const int&, bool) { return std::make_pair(0, true); });
  EXPECT_EQ(r, std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("x"));
}

TEST(LruCache, EvictCallbackSeesEveryRemovalButClear) {
  FakeClock clk;
  std::vector<std::string> evicted;
  Cache c(WithSize(2), WithAge(10), clk.Option(),
          WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); }));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);  // size
  c.Delete("b");  // delete
  c.Compute("c", [](const int&, bool) { return std::make_pair(0, true); });
  c.Set("d", 4);
  clk.Advance(10);
  c.Get("d");  // expiry
  c.Set("e", 5);
  c.Clear();
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(LruCache, ClearKeepsOptions) {
  LruCache<int, int> c(WithSize(128));
  for (int i = 0; i < 10; ++i) c.Set(i, i);
  c.Clear();
  EXPECT_EQ(c.Len(), 0u);
  for (int i = 0; i < 129; ++i) c.Set(i, i);
  EXPECT_EQ(c.Len(), 128u);
  EXPECT_FALSE(c.Exist(0));
}

TEST(LruCache, CloneToCopiesOrderAndExpiryWithoutEviction) {
  FakeClock clk;
  Cache src(clk.Option());
  src.SetWithExpire("a", 1, clk.At(30));
  src.Set("b", 2);
  src.Set("c", 3);
  src.Get("a");  // order now b, c, a
  Cache dst(WithSize(2), clk.Option());
  dst.Set("old", 9);
  src.CloneTo(dst);
  EXPECT_EQ(dst.Len(), 3u);  // over its limit, nothing evicted
  EXPECT_FALSE(dst.Exist("old"));
  EXPECT_EQ(dst.GetWithExpire("a")->second, clk.At(30));
  EXPECT_EQ(src.Len(), 3u);
  // Each new key evicts exactly one (the oldest: b), so the count stays at 3.
  dst.Set("d", 4);
  EXPECT_EQ(dst.Len(), 3u);
  EXPECT_EQ(Keys(dst, {"a", "b", "c", "d"}), (std::vector<std::string>{"a", "c", "d"}));
  src.CloneTo(src);  // no deadlock
  EXPECT_EQ(src.Len(), 3u);
}

TEST(LruCache, ConcurrentGetOrStoreMakesOneValue) {
  LruCache<int, int> c(WithSize(64));
  std::atomic<int> made{0};
  std::atomic<int> stored{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto [v, loaded] = c.GetOrStore(k % 32, [&] {
          made.fetch_add(1);
          return 42;
        });
        EXPECT_EQ(v, 42);
        if (!loaded) stored.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 32);
  EXPECT_EQ(stored.load(), 32);
}

}  // namespace
}  // namespace zarvo::lru
