// Fake-IP lookups: a name already mapped, a new name on a fresh range, and a
// new name once the range has wrapped (each allocation evicts the address's
// previous owner). Allocation never searches for a free address, so the cost
// of a new name stays flat whatever the range size and however full it is.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/component/fakeip/fakeip.h"

using namespace zarvo;

namespace {

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    v.reserve(1 << 20);
    for (int i = 0; i < (1 << 20); ++i) v.push_back("host-" + std::to_string(i) + ".example.test");
    return v;
  }();
  return names;
}

fakeip::PoolPtr NewPool(const char* prefix, int64_t size) {
  return *fakeip::New(*netip::ParsePrefix(prefix), size, false);
}

// The memory store of the engine's default size; names already mapped.
void BM_LookupHit(benchmark::State& state) {
  auto p = NewPool("198.18.0.0/16", 1000);
  const auto& names = Names();
  for (int i = 0; i < 1000; ++i) p->Lookup(names[static_cast<size_t>(i)]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->Lookup(names[i]));
    i = (i + 1) % 1000;
  }
}
BENCHMARK(BM_LookupHit);

// New names on a range of 2^(32-bits) addresses with a store of `size`
// entries: the range wraps (/24) or not (/8), the store evicts or not.
void BM_LookupNew(benchmark::State& state) {
  const char* prefix = state.range(0) == 24 ? "198.18.0.0/24" : state.range(0) == 16 ? "198.18.0.0/16" : "10.0.0.0/8";
  auto p = NewPool(prefix, state.range(1));
  const auto& names = Names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->Lookup(names[i]));
    if (++i == names.size()) i = 0;
  }
  state.counters["wrapped"] = p->State().cycle ? 1 : 0;
}
BENCHMARK(BM_LookupNew)->Args({24, 1000})->Args({16, 1000})->Args({8, 1000})->Args({16, 100000})->Args({8, 1 << 20});

// The persistent (in-memory bucket) store.
void BM_LookupNewPersistent(benchmark::State& state) {
  auto p = *fakeip::New(*netip::ParsePrefix("198.18.0.0/16"), std::make_shared<fakeip::MemoryFakeIpStore>());
  const auto& names = Names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->Lookup(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_LookupNewPersistent);

}  // namespace

BENCHMARK_MAIN();
