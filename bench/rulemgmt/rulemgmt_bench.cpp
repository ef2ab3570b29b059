// Rule management beside what it stands on, each pair timed in the same
// repetition (interleaved):
//
//   BM_TraceVsMatch  core.rules.trace of a host that only the last of
//                    10,000 rules matches (no DNS), beside building the
//                    same flow record and calling Match rule by rule over
//                    the same rules; counter `ratio` = trace / match
//   BM_GeoSwitch     8 threads match GEOSITE,cn and GEOIP,cn (list files)
//                    for a host and an address that both lists hold, while
//                    the main thread replaces both files and invalidates
//                    the engine's caches as a geo update does; counters:
//                    matches in the 1 s window from the switch against a
//                    steady 1 s window (`window_ratio`), and matches that
//                    failed (`failed`, must be 0)
//
// The trace runs on a core object in this process (its DNS listener on a
// port of its own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/resources/geo.h"
#include "core-adapter/rules/trace.h"
#include "core-adapter/tests/bench_support.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/json.h"
#include "engine/component/geodata/geodata.h"
#include "engine/constant/path/path.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"

using namespace zarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRules = 10000;
constexpr int kThreads = 8;

std::string Host(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "host-%05d.test", i);
  return b;
}
std::string RuleLine(int i) { return "DOMAIN," + Host(i) + (i == kRules - 1 ? ",R" : ",D"); }

struct World {
  std::string error;
  std::string home;
  coreadapter::Engine engine;
  std::string revision;
  config::RuleList rules;  // the same lines, parsed apart

  bool Up() {
    char tmpl[] = "/tmp/rulemgmt-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return Fail("mkdtemp");
    home = dir;
    std::string profile = "proxies:\n  - {name: D, type: direct}\n  - {name: R, type: reject}\nrules:\n";
    for (int i = 0; i < kRules; ++i) {
      profile += "  - " + RuleLine(i) + "\n";
      auto r = rules::ParseRuleLine(RuleLine(i));
      if (!r) return Fail(r.error().Text());
      rules.push_back(rules::wrapper::NewRuleWrapper(*r));
    }
    if (std::string e = benchcore::StartCore(engine, home, profile); !e.empty()) return Fail(e);
    auto snap = value::ParseJSON(engine.Invoke("core.snapshot", "{}"));
    if (!snap) return Fail("snapshot");
    revision = (*snap)["data"]["revision"].AsString();
    return true;
  }
  void Down() {
    engine.Invoke("core.stop", "{}");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  bool Fail(std::string e) {
    error = std::move(e);
    return false;
  }
};

World* g_world = nullptr;

void BM_TraceVsMatch(benchmark::State& state) {
  World& w = *g_world;
  const std::string payload = R"({"revision":)" + value::QuoteJSON(w.revision) +
                              R"(,"profileId":"bench","host":)" + value::QuoteJSON(Host(kRules - 1)) + "}";
  Clock::duration trace{}, match{};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string reply = w.engine.Invoke("core.rules.trace", payload);
    auto t1 = Clock::now();
    auto o = coreadapter::rulemgmt::decodeRoutingTraceOptions(payload);
    auto m = coreadapter::rulemgmt::buildTraceMetadata(*o);
    constant::RuleMatchHelper helper;
    std::string adapter;
    for (const auto& rule : w.rules) {
      auto* wrapped = dynamic_cast<const constant::RuleWrapper*>(rule.get());
      constant::RuleMatch r = wrapped->Unwrap()->Match(*m, helper);
      if (r.matched) {
        adapter = r.adapter;
        break;
      }
    }
    auto t2 = Clock::now();
    if (reply.find(R"("outbound":"R")") == std::string::npos || adapter != "R") {
      state.SkipWithError("wrong result");
      return;
    }
    trace += t1 - t0;
    match += t2 - t1;
    ++n;
  }
  const double tr = std::chrono::duration<double, std::micro>(trace).count() / double(n);
  const double ma = std::chrono::duration<double, std::micro>(match).count() / double(n);
  state.counters["trace_us"] = tr;
  state.counters["match_us"] = ma;
  state.counters["ratio"] = tr / ma;
}

void BM_GeoSwitch(benchmark::State& state) {
  // Geo lists in a folder of their own, read as list files.
  char tmpl[] = "/tmp/rulemgmt-geo-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir || !coreadapter::resources::seedGeoResources(dir, coreadapter::resources::BuiltinSeedOpener())) {
    state.SkipWithError("seeds");
    return;
  }
  const std::string home = dir;
  path::Path().SetHomeDir(home);
  geodata::SetGeodataMode(true);
  geodata::ClearGeoIPCache();
  geodata::ClearGeoSiteCache();
  auto site = rules::ParseRuleLine("GEOSITE,cn,D");
  auto ip = rules::ParseRuleLine("GEOIP,CN,D,no-resolve");
  if (!site || !ip) {
    state.SkipWithError("rules");
    return;
  }
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string siteBytes = read(home + "/GeoSite.dat");
  const std::string ipBytes = read(home + "/GeoIP.dat");
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> matches{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        constant::RuleMatchHelper helper;
        while (!stop) {
          constant::Metadata m;
          if (t % 2) {
            m.Host = "www.gov.cn";
            if (!(*site)->Match(m, helper).matched) ++failed;
          } else {
            m.DstIP = *netip::ParseAddr("114.114.114.114");
            if (!(*ip)->Match(m, helper).matched) ++failed;
          }
          ++matches;
        }
      });
    auto window = [&] {
      const int64_t before = matches;
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the window itself
      return matches - before;
    };
    const int64_t steady = window();
    // The switch: both files replaced with new copies, both caches dropped.
    const int64_t at = matches;
    auto t0 = Clock::now();
    (void)coreadapter::resources::atomicWriteGeoResource(home + "/GeoSite.dat", siteBytes);
    (void)coreadapter::resources::atomicWriteGeoResource(home + "/GeoIP.dat", ipBytes);
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
    const int64_t switched = matches - at;
    stop = true;
    for (auto& th : threads) th.join();
    state.counters["steady"] = double(steady);
    state.counters["switch"] = double(switched);
    state.counters["window_ratio"] = double(switched) / double(steady);
    state.counters["failed"] = double(failed);
  }
  geodata::SetGeodataMode(false);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

BENCHMARK(BM_TraceVsMatch)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_GeoSwitch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  World w;
  g_world = &w;
  return benchcore::RunBenchmarks(argc, argv, w);
}
