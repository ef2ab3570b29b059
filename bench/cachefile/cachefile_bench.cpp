// Fake-IP writes into the cache file from 16 concurrent writers: the grouped
// write-behind path (one transaction and one flush for everything queued
// meanwhile) next to one transaction per put, with lookups served from
// another thread throughout.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/component/profile/cachefile/cachefile.h"

using namespace zarvo;

namespace {

constexpr int kWriters = 16;

std::string Dir() {
  auto d = std::filesystem::temp_directory_path() / ("cachefile-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

// Runs kWriters threads doing `per` puts each plus a reader; returns when all
// writes are on disk.
template <class Put>
void Run(cachefile::CacheFile& c, int per, Put put, std::atomic<int64_t>& lookups) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto s = c.FakeIpStore("fakeip");
    int i = 0;
    while (!done.load(std::memory_order_relaxed)) {
      benchmark::DoNotOptimize(s->GetByHost("w0-" + std::to_string(i++ % 64) + ".example"));
      lookups.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::thread> ws;
  for (int t = 0; t < kWriters; t++) {
    ws.emplace_back([&, t] {
      for (int i = 0; i < per; i++) put(t, i);
    });
  }
  for (auto& w : ws) w.join();
  (void)c.Sync();
  done = true;
  reader.join();
}

void BM_FakeIpWritesGrouped(benchmark::State& state) {
  std::string dir = Dir();
  auto c = cachefile::CacheFile::Open(dir + "/grouped.db");
  auto s = c->FakeIpStore("fakeip");
  const int per = static_cast<int>(state.range(0));
  std::atomic<int64_t> lookups{0};
  int64_t round = 0;
  for (auto _ : state) {
    round++;
    Run(*c, per,
        [&](int t, int i) {
          std::string host = "w" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(round) + ".example";
          s->PutByHost(host, netip::Addr::V4({10, uint8_t(t), uint8_t(i >> 8), uint8_t(i)}));
        },
        lookups);
  }
  state.SetItemsProcessed(state.iterations() * kWriters * per);
  state.counters["lookups"] = benchmark::Counter(static_cast<double>(lookups.load()), benchmark::Counter::kIsRate);
  c->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FakeIpWritesGrouped)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FakeIpWritesOneTransactionEach(benchmark::State& state) {
  std::string dir = Dir();
  auto c = cachefile::CacheFile::Open(dir + "/single.db");
  const int per = static_cast<int>(state.range(0));
  std::atomic<int64_t> lookups{0};
  int64_t round = 0;
  for (auto _ : state) {
    round++;
    Run(*c, per,
        [&](int t, int i) {
          std::string host = "w" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(round) + ".example";
          char ip[4] = {10, char(t), char(i >> 8), char(i)};
          (void)c->PutOneTransaction("fakeip", host, std::string_view(ip, 4));
        },
        lookups);
  }
  state.SetItemsProcessed(state.iterations() * kWriters * per);
  state.counters["lookups"] = benchmark::Counter(static_cast<double>(lookups.load()), benchmark::Counter::kIsRate);
  c->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FakeIpWritesOneTransactionEach)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
