// The core's connection page and widget reply under load: 10,000 live flows
// (trackers joined to the process's statistic manager, no connection behind
// them) and 300 groups over 600 nodes, each beside the work it cannot avoid,
// in one run:
//
//   BM_ConnectionPage        core.connectionPage "active", by traffic, page 0
//   BM_SortAndEncodePage     sorting the 10,000 keys, then 100 records written out
//   BM_ConnectionPageSearch  the same with a two-term search
//   BM_SearchTexts           the 10,000 search texts built and lower-cased
//   BM_WidgetSnapshot        core.widgetSnapshot
//   BM_CoreSnapshot          core.snapshot on the same state
//
// The engine is brought up by core.start on a core object in this process
// (its DNS listener on a port of its own).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/snapshot/connection_page.h"
#include "core-adapter/snapshot/snapshot.h"
#include "core-adapter/snapshot/tests/flows.h"
#include "core-adapter/tests/bench_support.h"
#include "engine/constant/metadata.h"
#include "engine/tunnel/statistic/statistic.h"

using namespace zarvo;
using namespace zarvo::coreadapter;
using namespace zarvo::coreadapter::snapshot;

namespace {

constexpr int kFlows = 10000;
constexpr int kGroups = 300;
constexpr int kNodes = 600;
constexpr int kMembers = 10;

std::string Numbered(const char* prefix, int i) {
  char b[48];
  std::snprintf(b, sizeof b, "%s-%04d", prefix, i);
  return b;
}

// Direct nodes, and groups of every kind over a window of them; the first
// group selects the second, so the widget follows two steps.
std::string ProfileText() {
  std::string d = "log-level: warning\nproxies:\n";
  for (int i = 0; i < kNodes; ++i) d += "  - {name: " + Numbered("node", i) + ", type: direct}\n";
  d += "proxy-groups:\n";
  static const char* kKinds[] = {"select", "select", "fallback", "url-test", "select", "load-balance"};
  for (int g = 0; g < kGroups; ++g) {
    d += "  - {name: " + Numbered("group", g) + ", type: " + (g < 2 ? "select" : kKinds[g % 6]) +
         ", url: \"http://127.0.0.1:9/\", proxies: [";
    if (g == 0) d += Numbered("group", 1) + ", ";
    for (int j = 0; j < kMembers; ++j) d += Numbered("node", (g * 2 + j) % kNodes) + ", ";
    d += "DIRECT]}\n";
  }
  d += "rules:\n  - MATCH,group-0000\n";
  return d;
}

// Flow i: a host among 500, TCP or UDP, a process among 40, traffic from a
// fixed sequence (so runs compare), through a node of the first groups.
statistic::TrackerInfoPtr FlowRecord(uint32_t i, std::chrono::system_clock::time_point start) {
  auto info = std::make_shared<statistic::TrackerInfo>();
  uint32_t x = i * 2654435761u + 12345u;  // fixed mixing, no randomness
  for (int b = 0; b < 16; ++b) info->UUID.bytes[b] = static_cast<uint8_t>((x >> ((b % 4) * 8)) ^ (b * 37));
  info->UUID.bytes[12] = static_cast<uint8_t>(i >> 24);
  info->UUID.bytes[13] = static_cast<uint8_t>(i >> 16);
  info->UUID.bytes[14] = static_cast<uint8_t>(i >> 8);
  info->UUID.bytes[15] = static_cast<uint8_t>(i);
  info->Start = start + std::chrono::milliseconds(i);
  info->UploadTotal = static_cast<int64_t>(x % 100000);
  info->DownloadTotal = static_cast<int64_t>((x >> 7) % 5000000);
  info->Metadata = std::make_shared<constant::Metadata>();
  auto& m = *info->Metadata;
  m.NetWork = i % 4 == 3 ? constant::NetWork::UDP : constant::NetWork::TCP;
  m.Host = "Host-" + std::to_string(i % 500) + (i % 3 ? ".Example.com" : ".cdn.test");
  m.DstPort = i % 2 ? 443 : 80;
  m.SrcPort = static_cast<uint16_t>(20000 + i % 40000);
  m.Process = "App" + std::to_string(i % 40);
  info->Chain = {Numbered("node", static_cast<int>(i % kNodes)), Numbered("group", static_cast<int>(i % 7))};
  info->Rule = "Match";
  return info;
}

struct World {
  std::string home;
  Engine engine;
  std::vector<std::shared_ptr<snapshot::testutil::FakeTracker>> flows;
  std::string error;

  bool Up() {
    home =
        (std::filesystem::temp_directory_path() / ("coreops-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    if (auto e = benchcore::StartCore(engine, home, ProfileText()); !e.empty()) return Failed(e);
    auto& manager = statistic::DefaultManager();
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (uint32_t i = 0; i < kFlows; ++i) {
      flows.push_back(std::make_shared<snapshot::testutil::FakeTracker>(manager, FlowRecord(i, start)));
      manager.Join(flows.back());
    }
    if (manager.Size() < kFlows) return Failed("flows not joined");
    return true;
  }
  bool Failed(std::string e) {
    error = std::move(e);
    return false;
  }
  void Down() {
    for (auto& f : flows) f->Close();
    engine.Invoke("core.stop", "{}");
    std::filesystem::remove_all(home);
  }
};

World* world = nullptr;

void Reply(benchmark::State& state, const char* method, const std::string& payload) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = world->engine.Invoke(method, payload);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["flows"] = static_cast<double>(statistic::DefaultManager().Size());
}

const std::string kPage = R"({"tab":"active","search":"","sort":"traffic","descending":true,"page":0})";
const std::string kSearchPage =
    R"({"tab":"active","search":"EXAMPLE.com tcp","sort":"traffic","descending":true,"page":0})";

void BM_ConnectionPage(benchmark::State& state) { Reply(state, "core.connectionPage", kPage); }
BENCHMARK(BM_ConnectionPage)->Unit(benchmark::kMicrosecond);

// The floor of a page: the keys in hand, sorted, and one page written.
void BM_SortAndEncodePage(benchmark::State& state) {
  struct Key {
    int64_t key;
    const statistic::TrackerInfo* info;
  };
  std::vector<Key> keys;
  for (auto& f : world->flows) {
    const auto& info = *f->Info();
    keys.push_back({info.UploadTotal.load() + info.DownloadTotal.load(), &info});
  }
  std::vector<Key> work;
  for (auto _ : state) {
    work = keys;
    std::sort(work.begin(), work.end(), [](const Key& a, const Key& b) {
      if (a.key != b.key) return a.key > b.key;
      return a.info->UUID.bytes < b.info->UUID.bytes;
    });
    ConnectionPage page;
    for (size_t i = 0; i < static_cast<size_t>(kConnectionPageSize); ++i)
      page.rows.push_back(connectionRecord(*work[i].info));
    std::string out = ConnectionPageJSON(page);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SortAndEncodePage)->Unit(benchmark::kMicrosecond);

void BM_ConnectionPageSearch(benchmark::State& state) { Reply(state, "core.connectionPage", kSearchPage); }
BENCHMARK(BM_ConnectionPageSearch)->Unit(benchmark::kMicrosecond);

// The floor of a search: every flow's record and lower-cased text.
void BM_SearchTexts(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    for (auto& f : world->flows) {
      ConnectionRecord r = connectionRecord(*f->Info());
      searchText(r, text);
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(BM_SearchTexts)->Unit(benchmark::kMicrosecond);

void BM_WidgetSnapshot(benchmark::State& state) {
  Reply(state, "core.widgetSnapshot", R"({"group":"group-0000"})");
}
BENCHMARK(BM_WidgetSnapshot)->Unit(benchmark::kMicrosecond);

void BM_CoreSnapshot(benchmark::State& state) { Reply(state, "core.snapshot", ""); }
BENCHMARK(BM_CoreSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  World w;
  world = &w;
  return benchcore::RunBenchmarks(argc, argv, w);
}
