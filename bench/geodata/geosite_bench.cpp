// Both GeoSite matcher groups on one seeded 50k-entry list in the shape of
// real lists (mostly Domain and Full entries, about 1% keywords, 0.2%
// regular expressions): build time, and lookups per second for names of
// which half hit and half miss. The "domains" rows use the same list
// without its keyword and regular-expression entries, which every miss
// otherwise tries one by one.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/component/geodata/router/condition.h"

namespace {

using namespace zarvo;
using router::Domain;
using router::Domain_Type;

constexpr int kEntries = 50000;

std::string Label(std::mt19937& rng, int min, int max) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int n = min + static_cast<int>(rng() % (max - min + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

struct Fixture {
  std::vector<Domain> list;
  std::vector<Domain> domainsOnly;
  std::vector<std::string> names;  // half hits, half misses
  Fixture() {
    std::mt19937 rng(20261217);
    const char* tlds[] = {"com", "net", "org", "cn", "io", "co.uk", "test"};
    std::vector<std::string> hosts;
    for (int i = 0; i < kEntries; ++i) {
      std::string host = Label(rng, 3, 12) + "." + tlds[rng() % 7];
      if (rng() % 3 == 0) host = Label(rng, 2, 8) + "." + host;
      int k = static_cast<int>(rng() % 1000);
      if (k < 10) {
        list.push_back({Domain_Type::Plain, Label(rng, 5, 9), {}});
      } else if (k < 12) {
        std::string re = "^";  // appended piece by piece: GCC 12 misreads "^" + string
        re += Label(rng, 4, 8);
        re += R"(\d+\.)";
        re += tlds[rng() % 7];
        re += "$";
        list.push_back({Domain_Type::Regex, re, {}});
      } else {
        list.push_back({k < 550 ? Domain_Type::Domain : Domain_Type::Full, host, {}});
        hosts.push_back(host);
      }
    }
    for (const auto& d : list) {
      if (d.Type == Domain_Type::Domain || d.Type == Domain_Type::Full) domainsOnly.push_back(d);
    }
    for (int i = 0; i < 4096; ++i) {
      if (i % 2 == 0) {
        const std::string& h = hosts[rng() % hosts.size()];
        names.push_back(rng() % 2 ? h : "www." + h);
      } else {
        names.push_back(Label(rng, 4, 10) + "." + Label(rng, 3, 12) + "." + tlds[rng() % 7]);
      }
    }
  }
};

const Fixture& F() {
  static Fixture f;
  return f;
}

template <Result<router::DomainMatcherPtr> (*Build)(const std::vector<Domain>&)>
void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    auto m = Build(F().list);
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
}

template <Result<router::DomainMatcherPtr> (*Build)(const std::vector<Domain>&), bool kDomainsOnly = false>
void BM_Lookup(benchmark::State& state) {
  auto m = Build(kDomainsOnly ? F().domainsOnly : F().list);
  if (!m) {
    state.SkipWithError(m.error().Text().c_str());
    return;
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += (*m)->ApplyDomain(F().names[i++ & 4095]);
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["hit%"] = 100.0 * static_cast<double>(hits) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Build<router::NewSuccinctMatcherGroup>)->Name("GeoSite/succinct/build")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build<router::NewMphMatcherGroup>)->Name("GeoSite/mph/build")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup<router::NewSuccinctMatcherGroup>)->Name("GeoSite/succinct/lookup");
BENCHMARK(BM_Lookup<router::NewMphMatcherGroup>)->Name("GeoSite/mph/lookup");
BENCHMARK(BM_Lookup<router::NewSuccinctMatcherGroup, true>)->Name("GeoSite/succinct/lookup/domains");
BENCHMARK(BM_Lookup<router::NewMphMatcherGroup, true>)->Name("GeoSite/mph/lookup/domains");

}  // namespace

BENCHMARK_MAIN();
