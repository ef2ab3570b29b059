#include "engine/common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/netip/netip.h"

namespace zarvo::xsync {
namespace {

// A value that counts its live instances, to show that every replaced,
// deleted and cleared entry is freed exactly once.
struct Counted {
  static std::atomic<int64_t> live;
  int64_t v = 0;
  Counted() { live.fetch_add(1); }
  explicit Counted(int64_t x) : v(x) { live.fetch_add(1); }
  Counted(const Counted& o) : v(o.v) { live.fetch_add(1); }
  Counted& operator=(const Counted&) = default;
  ~Counted() { live.fetch_sub(1); }
};
std::atomic<int64_t> Counted::live{0};

// Frees everything retired so far (no other thread holds a guard here).
void Drain() {
  for (int i = 0; i < 4 && CollectForTest() != 0; ++i) {
  }
  EXPECT_EQ(CollectForTest(), 0u);
}

template <class K>
int64_t BucketOf(const MapStats& st, const K& key) {
  return static_cast<int64_t>(detail::H1(detail::HashKey(maphash::Seed{st.seed}, key)) &
                              static_cast<uint64_t>(st.root_buckets - 1));
}

TEST(Map, UnusedMapAndFirstOperation) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Size(), 0);
  int calls = 0;
  m.Range([&](const std::string&, const int&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.Stats().root_buckets, 0);  // nothing built yet
  EXPECT_FALSE(m.Load("x"));
  auto st = m.Stats();
  EXPECT_EQ(st.root_buckets, 32);
  EXPECT_NE(st.seed, 0u);
}

TEST(Map, BasicOperations) {
  Map<std::string, int> m;
  EXPECT_FALSE(m.LoadAndDelete("absent"));
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.Load("a"), 2);

  EXPECT_EQ(m.LoadOrStore("a", 9), std::make_pair(2, true));
  EXPECT_EQ(m.Load("a"), 2);
  EXPECT_EQ(m.LoadOrStore("b", 3), std::make_pair(3, false));
  EXPECT_EQ(m.Load("b"), 3);

  int calls = 0;
  EXPECT_EQ(m.LoadOrStoreFn("a", [&] { return ++calls; }), std::make_pair(2, true));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.LoadOrStoreFn("c", [&] { return 40 + ++calls; }), std::make_pair(41, false));
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(m.LoadAndDelete("a"), 2);
  EXPECT_FALSE(m.Load("a"));
  EXPECT_FALSE(m.LoadAndDelete("a"));
  EXPECT_EQ(m.Size(), 2);
}

TEST(Map, KeyKindsOfTheEngine) {
  Map<uint16_t, int> small;
  Map<uint32_t, std::string> wide;
  struct None {};
  Map<netip::AddrPort, None> set;
  for (uint32_t i = 0; i < 500; ++i) {
    small.Store(static_cast<uint16_t>(i), static_cast<int>(i));
    wide.Store(i * 2654435761u, std::to_string(i));
    set.Store(netip::AddrPort(netip::Addr::V4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}),
                              static_cast<uint16_t>(1000 + i)),
              None{});
  }
  for (uint32_t i = 0; i < 500; ++i) {
    EXPECT_EQ(small.Load(static_cast<uint16_t>(i)), static_cast<int>(i));
    EXPECT_EQ(wide.Load(i * 2654435761u), std::to_string(i));
    EXPECT_TRUE(set.Load(
        netip::AddrPort(netip::Addr::V4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}),
                        static_cast<uint16_t>(1000 + i))));
  }
  EXPECT_FALSE(set.Load(netip::AddrPort(netip::Addr::V4({10, 0, 0, 0}), 1)));
  EXPECT_EQ(set.Size(), 500);
}

TEST(Map, RangeStopsAndToleratesDeletingTheVisitedKey) {
  Map<int, int> m;
  for (int i = 0; i < 50; ++i) m.Store(i, i);
  int visits = 0;
  m.Range([&](const int&, const int&) { return ++visits, false; });
  EXPECT_EQ(visits, 1);

  std::set<int> seen;
  m.Range([&](const int& k, const int& v) {
    EXPECT_EQ(k, v);
    seen.insert(k);
    EXPECT_EQ(m.LoadAndDelete(k), k);
    return true;
  });
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(m.Size(), 0);
}

// Picks `count` keys of the current table's root bucket `bucket`.
std::vector<uint32_t> KeysInBucket(const MapStats& st, int64_t bucket, size_t count, uint32_t from) {
  std::vector<uint32_t> out;
  for (uint32_t k = from; out.size() < count; ++k)
    if (BucketOf(st, k) == bucket) out.push_back(k);
  return out;
}

TEST(Map, OverflowChainsStayReachable) {
  Map<uint32_t, int> m;
  m.Load(0);
  auto keys = KeysInBucket(m.Stats(), 7, 12, 1);
  for (uint32_t k : keys) m.Store(k, static_cast<int>(k));
  auto st = m.Stats();
  EXPECT_EQ(st.root_buckets, 32);
  EXPECT_EQ(st.total_buckets, 34);  // 12 keys: root plus two overflow buckets
  for (uint32_t k : keys) EXPECT_EQ(m.Load(k), static_cast<int>(k));
  // Deleting from the middle of the chain and re-inserting reuses the hole.
  EXPECT_EQ(m.LoadAndDelete(keys[6]), static_cast<int>(keys[6]));
  m.Store(keys[6], 1);
  EXPECT_EQ(m.Stats().total_buckets, 34);
  for (uint32_t k : keys) EXPECT_TRUE(m.Load(k));
}

// Fills a fresh 32-bucket map with 120 keys so that root buckets 0 and 1 are
// full (5 entries) and every other bucket has a free slot (at most 4).
std::vector<uint32_t> FillTo120(Map<uint32_t, int>& m) {
  m.Load(0);
  auto st = m.Stats();
  std::vector<uint32_t> keys = KeysInBucket(st, 0, 5, 1);
  for (uint32_t k : KeysInBucket(st, 1, 5, 1)) keys.push_back(k);
  std::vector<int> per(32, 0);
  for (uint32_t k = 1; keys.size() < 120; ++k) {
    int64_t b = BucketOf(st, k);
    if (b >= 2 && per[b] < 4) {
      ++per[b];
      keys.push_back(k);
    }
  }
  for (uint32_t k : keys) m.Store(k, static_cast<int>(k));
  return keys;
}

TEST(Map, GrowsOnlyWhenAFullChainMeetsTheThreshold) {
  Map<uint32_t, int> m;
  auto keys = FillTo120(m);
  auto st = m.Stats();
  ASSERT_EQ(st.root_buckets, 32);
  ASSERT_EQ(st.size, 120);

  // Count 120 is not above the threshold: a full chain gets an overflow bucket.
  uint32_t k0 = KeysInBucket(st, 0, 1, 100000)[0];
  m.Store(k0, 0);
  EXPECT_EQ(m.Stats().root_buckets, 32);
  EXPECT_EQ(m.Stats().total_buckets, 33);

  // Count 121, but the chain has a free slot: no growth.
  uint32_t k2 = KeysInBucket(st, 2, 1, 100000)[0];
  EXPECT_EQ(m.LoadOrStore(k2, 2), std::make_pair(2, false));
  EXPECT_EQ(m.Stats().root_buckets, 32);

  // Count 122 and a full chain: the table doubles and the store is retried.
  uint32_t k1 = KeysInBucket(st, 1, 1, 100000)[0];
  m.Store(k1, 1);
  st = m.Stats();
  EXPECT_EQ(st.root_buckets, 64);
  EXPECT_EQ(st.total_growths, 1);
  EXPECT_EQ(st.size, 123);
  keys.insert(keys.end(), {k0, k1, k2});
  for (uint32_t k : keys) EXPECT_TRUE(m.Load(k)) << k;
}

TEST(Map, ShrinksWhenADeletionEmptiesABucketAtLowCount) {
  Map<uint32_t, int> m;
  auto keys = FillTo120(m);
  m.Store(KeysInBucket(m.Stats(), 2, 1, 100000)[0], 0);
  m.Store(KeysInBucket(m.Stats(), 0, 1, 100000)[0], 0);
  m.Store(KeysInBucket(m.Stats(), 1, 1, 100000)[0], 0);
  auto st = m.Stats();
  ASSERT_EQ(st.root_buckets, 64);
  std::vector<uint32_t> all;
  m.Range([&](const uint32_t& k, const int&) { return all.push_back(k), true; });

  // Keep three keys in three different buckets of the 64-bucket table.
  std::vector<uint32_t> keep;
  std::set<int64_t> used;
  for (uint32_t k : all)
    if (keep.size() < 3 && used.insert(BucketOf(st, k)).second) keep.push_back(k);
  for (uint32_t k : all) {
    if (std::find(keep.begin(), keep.end(), k) == keep.end()) {
      ASSERT_TRUE(m.LoadAndDelete(k));
    }
  }
  st = m.Stats();
  EXPECT_EQ(st.size, 3);
  EXPECT_EQ(st.root_buckets, 64);  // every emptying deletion met a count above 2
  EXPECT_EQ(st.total_shrinks, 0);

  ASSERT_TRUE(m.LoadAndDelete(keep[0]));  // count 2 and its bucket is now empty
  st = m.Stats();
  EXPECT_EQ(st.root_buckets, 32);
  EXPECT_EQ(st.total_shrinks, 1);
  EXPECT_TRUE(m.Load(keep[1]));
  EXPECT_TRUE(m.Load(keep[2]));

  // At the minimum length nothing shrinks.
  m.LoadAndDelete(keep[1]);
  m.LoadAndDelete(keep[2]);
  EXPECT_EQ(m.Stats().root_buckets, 32);
  EXPECT_EQ(m.Stats().total_shrinks, 1);
}

TEST(Map, GrowOnlyNeverShrinks) {
  Map<uint32_t, int> m(MapConfig{.min_table_len = 0, .grow_only = true});
  for (uint32_t k = 0; k < 1000; ++k) m.Store(k, 1);
  int64_t grown = m.Stats().root_buckets;
  EXPECT_GT(grown, 32);
  for (uint32_t k = 0; k < 1000; ++k) m.LoadAndDelete(k);
  EXPECT_EQ(m.Stats().root_buckets, grown);
}

TEST(Map, ClearResetsTableAndSeedKeepsCounters) {
  Map<std::string, int> m;
  for (int i = 0; i < 1000; ++i) m.Store(std::to_string(i), i);
  auto before = m.Stats();
  ASSERT_GT(before.total_growths, 0);
  m.Clear();
  auto after = m.Stats();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(after.root_buckets, 32);
  EXPECT_NE(after.seed, before.seed);
  EXPECT_EQ(after.total_growths, before.total_growths);
  EXPECT_EQ(after.total_shrinks, before.total_shrinks);
  EXPECT_FALSE(m.Load("5"));
  m.Store("5", 5);
  EXPECT_EQ(m.Load("5"), 5);
}

TEST(Map, RangeAcrossAResizeWalksItsStartingTable) {
  Map<uint32_t, int> m;
  for (uint32_t k = 0; k < 100; ++k) m.Store(k, 1);
  std::multiset<uint32_t> seen;
  const uint32_t marker = 999999;
  bool grown = false;
  m.Range([&](const uint32_t& k, const int&) {
    seen.insert(k);
    if (!grown) {
      for (uint32_t x = 1000; m.Stats().root_buckets == 32; ++x) m.Store(x, 2);
      m.Store(marker, 3);  // after the swap: lands in the new table only
      grown = true;
    }
    return true;
  });
  EXPECT_TRUE(grown);
  EXPECT_EQ(seen.count(marker), 0u);
  for (uint32_t k = 0; k < 100; ++k) EXPECT_EQ(seen.count(k), 1u) << k;
  EXPECT_EQ(m.Load(marker), 3);
}

TEST(Map, AssistLimit) {
  EXPECT_EQ(detail::AssistLimitFor(1), 1);
  EXPECT_EQ(detail::AssistLimitFor(2), 1);
  EXPECT_EQ(detail::AssistLimitFor(8), 7);
  EXPECT_EQ(detail::AssistLimitFor(64), 31);
  EXPECT_EQ(detail::GrowThreshold(32), 120);
  EXPECT_EQ(detail::GrowThreshold(64), 240);
  EXPECT_EQ(detail::ShrinkThreshold(64), 2);
  EXPECT_EQ(detail::ShrinkThreshold(128), 5);
  EXPECT_EQ(detail::ShrinkThreshold(1024), 40);
  EXPECT_EQ(detail::StripesFor(8191), 8);
  EXPECT_EQ(detail::StripesFor(16384), 16);
  EXPECT_EQ(detail::StripesFor(1 << 20), 32);
}

TEST(Map, RetiredEntriesAndTablesAreFreedExactlyOnce) {
  Drain();
  ASSERT_EQ(Counted::live.load(), 0);
  {
    Map<uint32_t, Counted> m;
    for (uint32_t k = 0; k < 3000; ++k) m.Store(k, Counted(k));      // grows
    for (uint32_t k = 0; k < 3000; ++k) m.Store(k, Counted(k + 1));  // replaces
    for (uint32_t k = 0; k < 2990; ++k) m.LoadAndDelete(k);          // shrinks
    EXPECT_GT(m.Stats().total_shrinks, 0);
    for (uint32_t k = 0; k < 500; ++k) m.Store(k, Counted(k));
    m.Clear();
    for (uint32_t k = 0; k < 10; ++k) m.Store(k, Counted(k));
    Drain();
    EXPECT_EQ(Counted::live.load(), 10);
  }
  Drain();
  EXPECT_EQ(Counted::live.load(), 0);
}

// Many threads on one map: inserts with growth, reads that must always see a
// consistent value, a concurrent Range, deletions with shrinks, supplier
// contention and Clear racing with writers. Meant to run under TSan too.
TEST(Map, ConcurrentStress) {
  constexpr int kThreads = 8;
  constexpr uint32_t kPer = 3000;
  Drain();
  const int64_t live_before = Counted::live.load();
  auto m_owner = std::make_unique<Map<uint32_t, Counted>>();
  auto& m = *m_owner;
  std::barrier sync(kThreads);
  std::atomic<int> bad{0};
  std::vector<std::atomic<int>> supplied(1000);
  std::vector<std::thread> ts;
  auto check = [&](uint32_t k, const std::optional<Counted>& v) {
    if (v && v->v != int64_t{k} * 7 && v->v != int64_t{k} * 7 + 1) bad.fetch_add(1);
  };
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      const uint32_t lo = t * kPer, hi = lo + kPer;
      // Phase 1: each thread fills its own range while reading everyone's.
      for (uint32_t k = lo; k < hi; ++k) {
        if (k % 2)
          m.Store(k, Counted(int64_t{k} * 7));
        else
          m.LoadOrStoreFn(k, [&] { return Counted(int64_t{k} * 7); });
        if (k % 3 == 0) m.Store(k, Counted(int64_t{k} * 7 + 1));
        uint32_t r = rng() % (kThreads * kPer);
        check(r, m.Load(r));
        if (t == 0 && k % 1000 == 0)
          m.Range([&](const uint32_t& key, const Counted& v) { return check(key, v), true; });
      }
      sync.arrive_and_wait();
      if (m.Size() != int64_t{kThreads} * kPer) bad.fetch_add(1);
      for (uint32_t k = 0; k < kThreads * kPer; k += 97)
        if (!m.Load(k)) bad.fetch_add(1);
      sync.arrive_and_wait();
      // Phase 2: everyone deletes its range; the table shrinks under readers.
      for (uint32_t k = lo; k < hi; ++k) {
        auto v = m.LoadAndDelete(k);
        if (!v) bad.fetch_add(1);
        check(k, v);
        uint32_t r = rng() % (kThreads * kPer);
        check(r, m.Load(r));
      }
      sync.arrive_and_wait();
      if (m.Size() != 0) bad.fetch_add(1);
      sync.arrive_and_wait();
      // Phase 3: one supplier call per key however many threads race for it.
      for (uint32_t k = 0; k < 1000; ++k) {
        auto [v, loaded] = m.LoadOrStoreFn(k, [&] {
          supplied[k].fetch_add(1);
          return Counted(int64_t{k} * 7);
        });
        check(k, v);
        if (!loaded && supplied[k].load() != 1) bad.fetch_add(1);
      }
      sync.arrive_and_wait();
      // Phase 4: Clear racing with writers and readers.
      for (uint32_t i = 0; i < 2000; ++i) {
        uint32_t k = rng() % 5000;
        if (t == 0 && i % 500 == 0)
          m.Clear();
        else if (i % 2)
          m.Store(k, Counted(int64_t{k} * 7));
        else
          check(k, m.Load(k));
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  for (auto& s : supplied) EXPECT_EQ(s.load(), 1);
  EXPECT_GT(m.Stats().total_growths, 0);
  EXPECT_GT(m.Stats().total_shrinks, 0);
  // What the exited threads retired was handed over and is freed now.
  m_owner.reset();
  Drain();
  EXPECT_EQ(Counted::live.load(), live_before);
}

}  // namespace
}  // namespace zarvo::xsync
