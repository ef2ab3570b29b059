// The cost of one member pick over 500 members: each load-balance strategy
// next to a select group picking its last member (a full name scan), with
// heap allocations per pick counted.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/provider/compatible.h"

namespace {
thread_local bool count_allocs = false;
std::atomic<uint64_t> allocs{0};
}  // namespace

void* operator new(size_t n) {
  if (count_allocs) allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zarvo;
constexpr int kMembers = 500;

struct Fixture {
  std::vector<constant::ProxyPtr> members;
  std::shared_ptr<provider::CompatibleProvider> pd;
  Fixture() {
    for (int i = 0; i < kMembers; ++i) {
      outbound::RejectOption o;
      o.Name = "node-" + std::to_string(i);
      members.push_back(adapter::NewProxy(outbound::NewRejectWithOption(o)));
    }
    auto hc = provider::NewHealthCheck(members, "https://test.example/generate_204", 0, 0, true, {});
    pd = *provider::NewCompatibleProvider("pool", members, hc);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

outboundgroup::GroupCommonOption Opt() {
  outboundgroup::GroupCommonOption o;
  o.Name = std::string("group");
  o.URL = std::string("https://test.example/generate_204");
  return o;
}

constant::Metadata Flow(int i) {
  constant::Metadata m;
  m.Host = "host" + std::to_string(i % 64) + ".example.com";
  m.DstPort = 443;
  m.SrcIP = netip::Addr::V4({10, 0, 0, static_cast<uint8_t>(i % 200)});
  return m;
}

template <class Pick>
void Run(benchmark::State& state, Pick pick) {
  std::vector<constant::Metadata> flows;
  for (int i = 0; i < 256; ++i) flows.push_back(Flow(i));
  size_t i = 0;
  (void)pick(flows[0]);  // builds the member cache
  allocs = 0;
  count_allocs = true;
  for (auto _ : state) benchmark::DoNotOptimize(pick(flows[i++ & 255]));
  count_allocs = false;
  state.counters["allocs/pick"] =
      benchmark::Counter(static_cast<double>(allocs.load()) / static_cast<double>(state.iterations()));
}

void BM_SelectLastMember(benchmark::State& state) {
  auto g = *outboundgroup::NewSelector("node-499", F().members[0], {F().pd}, Opt());
  Run(state, [&](const constant::Metadata& m) { return g->Unwrap(m, true); });
}
BENCHMARK(BM_SelectLastMember);

void BM_LoadBalance(benchmark::State& state, const char* strategy) {
  auto g = *outboundgroup::NewLoadBalance(strategy, "", F().members[0], {F().pd}, Opt());
  Run(state, [&](const constant::Metadata& m) { return g->Unwrap(m, true); });
}
BENCHMARK_CAPTURE(BM_LoadBalance, consistent_hashing, "consistent-hashing");
BENCHMARK_CAPTURE(BM_LoadBalance, round_robin, "round-robin");
BENCHMARK_CAPTURE(BM_LoadBalance, sticky_sessions, "sticky-sessions");

}  // namespace

BENCHMARK_MAIN();
