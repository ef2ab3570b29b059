// Domain trie lookups against a hash-set suffix walk over the same 100k
// patterns (a quarter each of exact, "+.", "." and "*." forms), for host
// names that hit and names that miss. Both sides read the value they find
// and count heap allocations during the timed loop; the trie must make none.
#include <benchmark/benchmark.h>

#include "bench/rules/gen.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/component/trie/trie.h"

namespace {
thread_local bool counting = false;
thread_local uint64_t allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using zarvo::trie::DomainTrie;

constexpr size_t kPatterns = 100'000;
constexpr size_t kHosts = 1 << 16;

using zarvo::bench::Rng;

constexpr std::string_view kTlds[] = {"com", "net", "org", "io", "cn", "de", "jp", "uk", "ru", "lan",
                                      "app", "dev", "xyz", "info", "co", "tv", "me", "us", "fr", "br"};

struct Set {
  std::vector<std::string> patterns;
  std::vector<std::string> hits;    // each found by some pattern
  std::vector<std::string> misses;  // found by none
};

// Deterministic: the same list and names on every run.
const Set& Data() {
  static const Set set = [] {
    Set s;
    Rng rng{0x9E3779B97F4A7C15ull};
    std::vector<std::string> domains;
    for (size_t i = 0; i < kPatterns; ++i) {
      std::string domain = rng.Label(4, 12) + "." + std::string(kTlds[rng.Below(std::size(kTlds))]);
      domains.push_back(domain);
      switch (i % 4) {
        case 0:
          s.patterns.push_back((rng.Below(2) ? "www." : "api.") + domain);
          break;
        case 1:
          s.patterns.push_back("+." + domain);
          break;
        case 2:
          s.patterns.push_back("." + domain);
          break;
        default:
          s.patterns.push_back("*." + domain);
      }
    }
    for (size_t i = 0; s.hits.size() < kHosts; ++i) {
      size_t k = rng.Below(kPatterns);
      const std::string& d = domains[k];
      switch (k % 4) {
        case 0:
          s.hits.push_back(s.patterns[k]);
          break;
        case 1:
          s.hits.push_back(rng.Below(2) ? d : "img.cdn." + d);
          break;
        case 2:
          s.hits.push_back("static." + d);
          break;
        default:
          s.hits.push_back("edge." + d);
      }
    }
    Rng other{0xD1B54A32D192ED03ull};
    while (s.misses.size() < kHosts) {
      // Names of the same shape whose registered part was never listed.
      s.misses.push_back("www." + other.Label(13, 16) + "." + std::string(kTlds[other.Below(std::size(kTlds))]));
    }
    return s;
  }();
  return set;
}

const DomainTrie<uint32_t>& Trie() {
  static const DomainTrie<uint32_t>* t = [] {
    auto* t = new DomainTrie<uint32_t>;
    uint32_t v = 0;
    for (const auto& p : Data().patterns) (void)t->Insert(p, ++v);
    t->Optimize();
    return t;
  }();
  return *t;
}

// The reference: one hash table per pattern form, walked over the host's
// suffixes (no lower-casing, no checks). Found values are non-zero.
struct SuffixSets {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using StrMap = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;
  StrMap exact, plus, dot, star;

  static uint32_t Get(const StrMap& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  uint32_t Lookup(std::string_view host) const {
    if (uint32_t v = Get(exact, host)) return v;
    if (uint32_t v = Get(plus, host)) return v;
    size_t pos = host.find('.');
    if (pos == std::string_view::npos) return 0;
    if (uint32_t v = Get(star, host.substr(pos + 1))) return v;
    while (pos != std::string_view::npos) {
      std::string_view suffix = host.substr(pos + 1);
      if (uint32_t v = Get(plus, suffix)) return v;
      if (uint32_t v = Get(dot, suffix)) return v;
      pos = host.find('.', pos + 1);
    }
    return 0;
  }
};

const SuffixSets& Sets() {
  static const SuffixSets* s = [] {
    auto* s = new SuffixSets;
    uint32_t v = 0;
    for (std::string_view p : Data().patterns) {
      ++v;
      if (p.starts_with("+.")) {
        s->plus.emplace(p.substr(2), v);
      } else if (p.starts_with("*.")) {
        s->star.emplace(p.substr(2), v);
      } else if (p.starts_with(".")) {
        s->dot.emplace(p.substr(1), v);
      } else {
        s->exact.emplace(p, v);
      }
    }
    return s;
  }();
  return *s;
}

// The argument is how many distinct names the loop cycles through: 65536
// spread over the whole list (cache-cold, each lookup fetches from memory),
// or 1024 (the working set of a busy client stays in cache).
template <class F>
void Run(benchmark::State& st, const std::vector<std::string>& hosts, bool want, F lookup) {
  const size_t mask = static_cast<size_t>(st.range(0)) - 1;
  size_t i = 0, wrong = 0;
  allocations = 0;
  counting = true;
  for (auto _ : st) {
    uint32_t value = lookup(hosts[i]);
    wrong += (value != 0) != want;
    i = (i + 1) & mask;
    benchmark::DoNotOptimize(value);
  }
  counting = false;
  if (wrong) st.SkipWithError("a lookup gave the wrong answer");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  st.counters["allocs_per_lookup"] = static_cast<double>(allocations) / static_cast<double>(st.iterations());
}

void BM_TrieHit(benchmark::State& st) {
  const auto& t = Trie();
  Run(st, Data().hits, true, [&](std::string_view h) {
    const auto* n = t.Search(h);
    return n ? n->Data() : 0;
  });
}
void BM_TrieMiss(benchmark::State& st) {
  const auto& t = Trie();
  Run(st, Data().misses, false, [&](std::string_view h) {
    const auto* n = t.Search(h);
    return n ? n->Data() : 0;
  });
}
void BM_HashSetSuffixHit(benchmark::State& st) {
  const auto& s = Sets();
  Run(st, Data().hits, true, [&](std::string_view h) { return s.Lookup(h); });
}
void BM_HashSetSuffixMiss(benchmark::State& st) {
  const auto& s = Sets();
  Run(st, Data().misses, false, [&](std::string_view h) { return s.Lookup(h); });
}

BENCHMARK(BM_TrieHit)->Arg(kHosts)->Arg(1024);
BENCHMARK(BM_HashSetSuffixHit)->Arg(kHosts)->Arg(1024);
BENCHMARK(BM_TrieMiss)->Arg(kHosts)->Arg(1024);
BENCHMARK(BM_HashSetSuffixMiss)->Arg(kHosts)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
