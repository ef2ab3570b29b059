// Compact rule-set structures on 100k generated entries (fixed seed):
// - the succinct domain set beside the domain trie holding the same
//   patterns (exact, "+." and "*." forms, 2-4 labels over shared suffixes),
//   lookups per second over mixed hits and misses, and bytes per pattern;
// - the IP range set over 100k CIDRs (IPv4 and IPv6 mixed) beside
//   libmaxminddb lookups in an MMDB of the same CIDRs, when the perl
//   MMDB writer is installed to build that file.
#include <benchmark/benchmark.h>

#include "bench/rules/gen.h"
#include <malloc.h>
#include <maxminddb.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/component/cidr/cidr.h"
#include "engine/component/trie/domain_set.h"
#include "engine/component/trie/trie.h"

namespace {
// Net bytes held through operator new and delete in the whole process. A benchmark reads it before
// and after building a structure and takes the difference. It is atomic because any thread may
// allocate, and constant-initialised, so allocations made by static initialisers already find it
// ready.
std::atomic<int64_t> live_bytes{0};
}  // namespace

// Replaces the global operator new, so strings, vectors and the structures under test are counted
// without changes to them. The default array form forwards here too; a direct malloc is not
// counted.
void* operator new(size_t n) {
  // A request for zero bytes must still return a distinct non-null pointer, which malloc(0) does
  // not promise.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's usable size, not n. Delete can ask for the same number from the pointer
  // alone, so each new and delete pair cancels exactly.
  live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read before free, while the block still belongs to the program.
  if (p) live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
// The sized form drops its size and forwards, which keeps the accounting in one place.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace zarvo;

constexpr size_t kEntries = 100'000;

using zarvo::bench::Rng;

// The length is repeated as Below(10) in DomainData; the two must change together, or entries go
// unused or the index runs past the end.
constexpr std::string_view kTlds[] = {"com", "net", "org", "io", "cn", "de", "jp", "uk", "ru", "lan"};

struct Domains {
  std::vector<std::string> patterns;
  std::vector<std::string> queries;  // half hit, half miss, interleaved
};

// Built on the first call and shared afterwards, so the set and the trie get identical patterns
// and queries. The data depends on the order of the draws: one more draw anywhere changes
// everything after it.
const Domains& DomainData() {
  static const Domains d = [] {
    Domains d;
    Rng rng{0x9E3779B97F4A7C15ull};
    // Shared suffixes: 5,000 registrable domains.
    std::vector<std::string> bases;
    for (int i = 0; i < 5000; ++i) bases.push_back(rng.Label(4, 10) + "." + std::string(kTlds[rng.Below(10)]));
    std::vector<std::string> hits, misses;
    for (size_t i = 0; i < kEntries; ++i) {
      const std::string& base = bases[rng.Below(bases.size())];
      const size_t extra = rng.Below(3);  // 2 to 4 labels
      std::string name = base;
      // Labels go in front, so the shared base stays the suffix.
      for (size_t k = 0; k < extra; ++k) name = rng.Label(2, 8) + "." + name;
      // A quarter of the patterns take "+.", a quarter "*." and the remaining half stay exact. For
      // the name a.b.com the first two store +.a.b.com or *.a.b.com and query it with one more
      // label in front, while an exact pattern is queried as itself.
      switch (rng.Below(4)) {
        case 0:
          d.patterns.push_back("+." + name);
          hits.push_back(rng.Label(3, 6) + "." + name);
          break;
        case 1:
          d.patterns.push_back("*." + name);
          hits.push_back(rng.Label(3, 6) + "." + name);
          break;
        default:
          d.patterns.push_back(name);
          hits.push_back(name);
      }
      misses.push_back(rng.Label(3, 8) + "." + bases[rng.Below(bases.size())]);
    }
    // Entry i lands at positions 2i and 2i+1, so a run that stops after any number of iterations
    // has drawn evenly from both lists.
    for (size_t i = 0; i < kEntries; ++i) {
      d.queries.push_back(hits[i]);
      d.queries.push_back(misses[i]);
    }
    return d;
  }();
  return d;
}

void BM_DomainSet(benchmark::State& state) {
  const auto& d = DomainData();
  // Read after DomainData(), whose first call allocates all the strings; those would otherwise be
  // counted as part of the structure.
  int64_t before = live_bytes.load();
  trie::DomainSetBuilder b;
  for (const auto& p : d.patterns) (void)b.Insert(p);
  auto set = b.Build();
  int64_t held = live_bytes.load() - before;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += set->Has(d.queries[i]);
    // The library picks the iteration count, which may exceed the number of queries. A compare and
    // reset costs less inside the timed loop than a modulo.
    if (++i == d.queries.size()) i = 0;
  }
  // Using the sum keeps the compiler from dropping the lookups that feed it.
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_pattern"] = static_cast<double>(held) / static_cast<double>(d.patterns.size());
  state.counters["set_size_per_pattern"] = static_cast<double>(set->Size()) / static_cast<double>(d.patterns.size());
}
BENCHMARK(BM_DomainSet);

void BM_DomainTrie(benchmark::State& state) {
  const auto& d = DomainData();
  int64_t before = live_bytes.load();
  // Held on the heap so that the trie object itself also passes through the counted operator new.
  auto t = std::make_unique<trie::DomainTrie<bool>>();
  for (const auto& p : d.patterns) (void)t->Insert(p, true);
  // Runs before the memory is read and before the timed loop, so both figures describe the
  // optimised trie.
  t->Optimize();
  int64_t held = live_bytes.load() - before;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += t->Search(d.queries[i]) != nullptr;
    if (++i == d.queries.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_pattern"] = static_cast<double>(held) / static_cast<double>(d.patterns.size());
}
BENCHMARK(BM_DomainTrie);

struct Cidrs {
  std::vector<std::string> cidrs;
  std::vector<netip::Addr> queries;
};

const Cidrs& CidrData() {
  static const Cidrs c = [] {
    Cidrs c;
    Rng rng{0xD1B54A32D192ED03ull};
    for (size_t i = 0; i < kEntries; ++i) {
      if (rng.Below(4) != 0) {
        uint32_t a = static_cast<uint32_t>(rng.Next());
        int bits = 16 + static_cast<int>(rng.Below(13));
        c.cidrs.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                          std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" + std::to_string(bits));
      } else {
        char buf[64];
        // The first group lies in 2000 to 2fff and the prefix in 32 to 48, so it never reaches
        // past the three written groups.
        std::snprintf(buf, sizeof buf, "2%03x:%x:%x::/%d", static_cast<unsigned>(rng.Below(0x1000)),
                      static_cast<unsigned>(rng.Below(0x10000)), static_cast<unsigned>(rng.Below(0x10000)),
                      static_cast<int>(32 + rng.Below(17)));
        c.cidrs.push_back(buf);
      }
    }
    // Addresses are drawn independently of the ranges, so the share of hits is not known
    // beforehand; the benchmarks report it as hit_ratio.
    for (size_t i = 0; i < 2 * kEntries; ++i) {
      if (rng.Below(4) != 0) {
        uint32_t a = static_cast<uint32_t>(rng.Next());
        c.queries.push_back(netip::Addr::V4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}));
      } else {
        std::array<uint8_t, 16> b{};
        uint64_t x = rng.Next();
        // Gives a first byte of 0x20 to 0x2f, the same span the IPv6 ranges start in; fully random
        // addresses would mostly fall outside it.
        b[0] = 0x20 | static_cast<uint8_t>(x & 0x0f);
        for (int k = 1; k < 16; ++k) b[k] = static_cast<uint8_t>(rng.Next());
        c.queries.push_back(netip::Addr::V6(b));
      }
    }
    return c;
  }();
  return c;
}

void BM_IpCidrSet(benchmark::State& state) {
  const auto& c = CidrData();
  int64_t before = live_bytes.load();
  auto set = std::make_unique<cidr::IpCidrSet>();
  for (const auto& s : c.cidrs) (void)set->AddIpCidrForString(s);
  (void)set->Merge();
  int64_t held = live_bytes.load() - before;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += set->IsContain(c.queries[i]);
    if (++i == c.queries.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_cidr"] = static_cast<double>(held) / static_cast<double>(c.cidrs.size());
  state.counters["hit_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IpCidrSet);

// The same CIDRs in an MMDB written by the perl writer (one record each).
std::string MakeMmdb() {
  const auto& c = CidrData();
  // The process id keeps two benchmark processes running at once from overwriting each other's
  // files.
  std::string dir = "/tmp/zarvo-set-bench-" + std::to_string(getpid());
  std::string list = dir + ".txt", db = dir + ".mmdb", script = dir + ".pl";
  {
    // The inner scope closes both streams, which flushes them to disk before perl reads them.
    std::ofstream f(list);
    for (const auto& s : c.cidrs) f << s << "\n";
    std::ofstream p(script);
    p << "use MaxMind::DB::Writer::Tree;\n"
         "my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 28, database_type => 'Bench',\n"
         "  languages => ['en'], description => {en => 'bench'}, map_key_type_callback => sub { 'utf8_string' },\n"
         "  merge_strategy => 'none', alias_ipv6_to_ipv4 => 0, remove_reserved_networks => 0);\n"
         "open(my $in, '<', $ARGV[0]) or die; while (my $l = <$in>) { chomp $l; my $n = $l;\n"
         "  $n = '::' . $n if $n !~ /:/;\n"
         "  $n =~ s{^::(\\d+\\.\\d+\\.\\d+\\.\\d+)/(\\d+)$}{'::' . $1 . '/' . ($2 + 96)}e;\n"
         "  $t->insert_network($n, {c => 'x'}); }\n"
         "open(my $out, '>:raw', $ARGV[1]) or die; $t->write_tree($out);\n";
  }
  std::string cmd = "perl " + script + " " + list + " " + db + " >/dev/null 2>&1";
  // Output is discarded, so a missing perl or module shows only as a non-zero exit status, which
  // becomes the empty path BM_Mmdb skips on.
  const bool ok = std::system(cmd.c_str()) == 0;
  std::remove(list.c_str());
  std::remove(script.c_str());
  return ok ? db : std::string();
}

void BM_Mmdb(benchmark::State& state) {
  // The library may call this function several times while settling the iteration count; the
  // statics make the perl run and the open happen once, and a failure is remembered as well.
  static const std::string db = MakeMmdb();
  if (db.empty()) {
    state.SkipWithError("perl MaxMind::DB::Writer not available");
    return;
  }
  static MMDB_s mmdb;
  static bool opened = MMDB_open(db.c_str(), MMDB_MODE_MMAP, &mmdb) == MMDB_SUCCESS;
  if (!opened) {
    state.SkipWithError("MMDB_open failed");
    return;
  }
  const auto& c = CidrData();
  // Addresses are converted ahead of the loop so that only the lookup is timed. sockaddr_storage
  // has room and alignment for either family, and the vector zeroes the fields left unset.
  std::vector<sockaddr_storage> addrs(c.queries.size());
  for (size_t i = 0; i < c.queries.size(); ++i) {
    const auto& q = c.queries[i];
    if (q.Is4()) {
      auto* s = reinterpret_cast<sockaddr_in*>(&addrs[i]);
      s->sin_family = AF_INET;
      auto b = q.As4();
      std::memcpy(&s->sin_addr, b.data(), 4);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&addrs[i]);
      s->sin6_family = AF_INET6;
      std::memcpy(&s->sin6_addr, q.As16().data(), 16);
    }
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    int err = 0;
    // For an IPv4 address in an IPv6 tree the library starts below ::/96, where the script put the
    // IPv4 ranges.
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<sockaddr*>(&addrs[i]), &err);
    found += r.found_entry;
    if (++i == addrs.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  // Computed as in BM_IpCidrSet over the same query list, so the two ratios can be compared.
  state.counters["hit_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Mmdb);

}  // namespace

BENCHMARK_MAIN();
