// Lookup throughput of xsync::Map against a std::unordered_map behind a
// std::shared_mutex, from 1 to N threads reading the same table. Also a mixed
// load with 10% writes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/common/xsync/map.h"

namespace {

constexpr uint64_t kKeys = 1 << 16;

uint64_t Next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::vector<std::string>& StringKeys() {
  static std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (uint64_t i = 0; i < kKeys; ++i) k.push_back("flow-" + std::to_string(i * 2654435761u));
    return k;
  }();
  return keys;
}

zarvo::xsync::Map<uint64_t, uint64_t>& IntMap() {
  static auto* m = [] {
    auto* m = new zarvo::xsync::Map<uint64_t, uint64_t>;
    for (uint64_t i = 0; i < kKeys; ++i) m->Store(i, i);
    return m;
  }();
  return *m;
}

zarvo::xsync::Map<std::string, uint64_t>& StrMap() {
  static auto* m = [] {
    auto* m = new zarvo::xsync::Map<std::string, uint64_t>;
    for (uint64_t i = 0; i < kKeys; ++i) m->Store(StringKeys()[i], i);
    return m;
  }();
  return *m;
}

template <class K>
struct Locked {
  std::shared_mutex mu;
  std::unordered_map<K, uint64_t> m;
};

Locked<uint64_t>& IntLocked() {
  static auto* l = [] {
    auto* l = new Locked<uint64_t>;
    for (uint64_t i = 0; i < kKeys; ++i) l->m.emplace(i, i);
    return l;
  }();
  return *l;
}

Locked<std::string>& StrLocked() {
  static auto* l = [] {
    auto* l = new Locked<std::string>;
    for (uint64_t i = 0; i < kKeys; ++i) l->m.emplace(StringKeys()[i], i);
    return l;
  }();
  return *l;
}

void BM_XsyncLoadInt(benchmark::State& st) {
  auto& m = IntMap();
  uint64_t x = 0x9E3779B97F4A7C15ull + st.thread_index();
  for (auto _ : st) benchmark::DoNotOptimize(m.Load(Next(x) & (kKeys - 1)));
  st.SetItemsProcessed(st.iterations());
}

void BM_LockedLoadInt(benchmark::State& st) {
  auto& l = IntLocked();
  uint64_t x = 0x9E3779B97F4A7C15ull + st.thread_index();
  for (auto _ : st) {
    std::shared_lock lk(l.mu);
    auto it = l.m.find(Next(x) & (kKeys - 1));
    benchmark::DoNotOptimize(it);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_XsyncLoadString(benchmark::State& st) {
  auto& m = StrMap();
  auto& keys = StringKeys();
  uint64_t x = 0x9E3779B97F4A7C15ull + st.thread_index();
  for (auto _ : st) benchmark::DoNotOptimize(m.Load(keys[Next(x) & (kKeys - 1)]));
  st.SetItemsProcessed(st.iterations());
}

void BM_LockedLoadString(benchmark::State& st) {
  auto& l = StrLocked();
  auto& keys = StringKeys();
  uint64_t x = 0x9E3779B97F4A7C15ull + st.thread_index();
  for (auto _ : st) {
    std::shared_lock lk(l.mu);
    auto it = l.m.find(keys[Next(x) & (kKeys - 1)]);
    benchmark::DoNotOptimize(it);
  }
  st.SetItemsProcessed(st.iterations());
}

// 90% lookups, 10% stores of existing keys.
void BM_XsyncMixedInt(benchmark::State& st) {
  auto& m = IntMap();
  uint64_t x = 0x9E3779B97F4A7C15ull + st.thread_index();
  for (auto _ : st) {
    uint64_t r = Next(x);
    if (r % 10 == 0)
      m.Store(r & (kKeys - 1), r);
    else
      benchmark::DoNotOptimize(m.Load(r & (kKeys - 1)));
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_LockedMixedInt(benchmark::State& st) {
  auto& l = IntLocked();
  uint64_t x = 0x9E3779B97F4A7C15ull + st.thread_index();
  for (auto _ : st) {
    uint64_t r = Next(x);
    if (r % 10 == 0) {
      std::unique_lock lk(l.mu);
      l.m[r & (kKeys - 1)] = r;
    } else {
      std::shared_lock lk(l.mu);
      benchmark::DoNotOptimize(l.m.find(r & (kKeys - 1)));
    }
  }
  st.SetItemsProcessed(st.iterations());
}

int MaxThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void Threads(benchmark::internal::Benchmark* b) {
  for (int t = 1; t <= MaxThreads(); t *= 2) b->Threads(t);
  b->UseRealTime();
}

BENCHMARK(BM_XsyncLoadInt)->Apply(Threads);
BENCHMARK(BM_LockedLoadInt)->Apply(Threads);
BENCHMARK(BM_XsyncLoadString)->Apply(Threads);
BENCHMARK(BM_LockedLoadString)->Apply(Threads);
BENCHMARK(BM_XsyncMixedInt)->Apply(Threads);
BENCHMARK(BM_LockedMixedInt)->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();
