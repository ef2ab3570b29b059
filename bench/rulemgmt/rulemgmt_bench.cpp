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
//   BM_ScriptChildVsInProcess  core.rules.script's evaluation of the
//                    largest admitted section (1,500 groups, 15,000 rules)
//                    in its child, beside the same evaluation in a fresh
//                    context of this process; `ratio` = child / in-process
//   BM_SmallScriptVsBareChild  a 20-group, 200-rule section in the child,
//                    beside starting the child with nothing to evaluate;
//                    `ratio` = script / bare start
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
#include "core-adapter/rulescript/child.h"
#include "core-adapter/rulescript/frame.h"
#include "core-adapter/rulescript/runner.h"
#include "core-adapter/rulescript/script.h"
#include "platform/child.h"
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

// Two operations timed in turn in each iteration: their mean times and the
// first's share of the second's as counters.
struct Pair {
  Clock::duration first{}, second{};
  int64_t n = 0;
  void Add(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2) {
    first += t1 - t0;
    second += t2 - t1;
    ++n;
  }
  template <class Unit>
  void Report(benchmark::State& state, const char* a, const char* b) const {
    const double x = std::chrono::duration<double, Unit>(first).count() / double(n);
    const double y = std::chrono::duration<double, Unit>(second).count() / double(n);
    state.counters[a] = x;
    state.counters[b] = y;
    state.counters["ratio"] = x / y;
  }
};

void BM_TraceVsMatch(benchmark::State& state) {
  World& w = *g_world;
  const std::string payload = R"({"revision":)" + value::QuoteJSON(w.revision) +
                              R"(,"profileId":"bench","host":)" + value::QuoteJSON(Host(kRules - 1)) + "}";
  Pair pair;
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
    pair.Add(t0, t1, t2);
  }
  pair.Report<std::micro>(state, "trace_us", "match_us");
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

// A routing section of `groups` select groups and `rules` rules, and the
// script that hands it back.
std::string ScriptPayload(int groups, int rules) {
  std::string g = "[", r = "[";
  for (int i = 0; i < groups; ++i)
    g += std::string(i ? "," : "") + R"({"name":"G)" + std::to_string(i) + R"(","type":"select","proxies":["DIRECT"]})";
  for (int i = 0; i < rules; ++i) r += std::string(i ? "," : "") + value::QuoteJSON(RuleLine(i));
  return R"({"source":"function main(config, options) { return config; }","options":{},"config":{"proxy-groups":)" +
         g + R"(],"rule-providers":{},"rules":)" + r + "]}}";
}

coreadapter::rulescript::ChildProgram ScriptChild() {
  return coreadapter::rulescript::ChildProgram{ZARVO_CORE_PROGRAM, {ZARVO_CORE_PROGRAM, "--routing-script"}};
}

void BM_ScriptChildVsInProcess(benchmark::State& state) {
  const std::string payload = ScriptPayload(1500, 15000);
  coreadapter::rulescript::Runner runner(ScriptChild());
  auto text = coreadapter::rulescript::routingScriptText(payload);
  if (!text) {
    state.SkipWithError(text.error().Text().c_str());
    return;
  }
  const std::string request = std::string(1, coreadapter::rulescript::kRun) + *text;
  Pair pair;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = runner.Run(payload);
    auto t1 = Clock::now();
    auto frame = coreadapter::rulescript::decodeFrame(coreadapter::rulescript::EvaluateInThisProcess(request));
    auto b = frame && frame->kind == 'V' ? coreadapter::rulescript::checkedResult(frame->text)
                                         : Result<std::string>(Fail(Error("no result")));
    auto t2 = Clock::now();
    if (!a || !b || *a != *b) {
      state.SkipWithError(!a ? a.error().Text().c_str() : "results differ");
      return;
    }
    pair.Add(t0, t1, t2);
  }
  pair.Report<std::milli>(state, "child_ms", "in_process_ms");
}

void BM_SmallScriptVsBareChild(benchmark::State& state) {
  const std::string payload = ScriptPayload(20, 200);
  coreadapter::rulescript::Runner runner(ScriptChild());
  const auto program = ScriptChild();
  Pair pair;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = runner.Run(payload);
    auto t1 = Clock::now();
    auto b = platform::RunChild(program.path, program.args, std::string(1, coreadapter::rulescript::kProbe),
                                std::chrono::milliseconds(3000), 1 << 20, &program.env);
    auto t2 = Clock::now();
    if (!a || !b || !b->started) {
      state.SkipWithError(!a ? a.error().Text().c_str() : "the child did not start");
      return;
    }
    pair.Add(t0, t1, t2);
  }
  pair.Report<std::milli>(state, "script_ms", "bare_start_ms");
}

BENCHMARK(BM_TraceVsMatch)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_GeoSwitch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ScriptChildVsInProcess)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_SmallScriptVsBareChild)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  World w;
  g_world = &w;
  return benchcore::RunBenchmarks(argc, argv, w);
}
