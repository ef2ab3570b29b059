// Parse time of a large document: 5,000 proxies, 200 select groups of 25
// members each and 30,000 rules (domain suffixes, keywords, address ranges),
// with DNS in fake-IP mode and the sniffer on. Reports the process's peak
// resident size after the runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/component/geodata/geodata.h"
#include "engine/config/config.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"

namespace {

using namespace zarvo;

class Offline final : public geodata::Downloader {
 public:
  Result<void> Download(const std::string&, const std::string&) override { return Fail(Error("offline")); }
};

std::string LargeDocument(int proxies, int groups, int rules) {
  std::string doc = "mixed-port: 0\nmode: rule\nlog-level: silent\n";
  doc += "dns: {enable: true, enhanced-mode: fake-ip, nameserver: [127.0.0.1], default-nameserver: [127.0.0.1]}\n";
  doc += "sniffer: {enable: true, sniff: {TLS: {ports: [443]}, HTTP: {ports: [80]}}}\n";
  doc += "proxies:\n";
  for (int i = 0; i < proxies; ++i) doc += "  - {name: p" + std::to_string(i) + ", type: direct}\n";
  doc += "proxy-groups:\n";
  for (int g = 0; g < groups; ++g) {
    doc += "  - {name: g" + std::to_string(g) + ", type: select, proxies: [";
    for (int m = 0; m < 25; ++m) doc += (m ? ", p" : "p") + std::to_string((g * 25 + m) % proxies);
    doc += "]}\n";
  }
  doc += "rules:\n";
  for (int r = 0; r < rules; ++r) {
    std::string target = "g" + std::to_string(r % groups);
    switch (r % 3) {
      case 0: doc += "  - DOMAIN-SUFFIX,d" + std::to_string(r) + ".example," + target + "\n"; break;
      case 1: doc += "  - DOMAIN-KEYWORD,k" + std::to_string(r) + "," + target + "\n"; break;
      default:
        doc += "  - IP-CIDR,10." + std::to_string((r >> 8) & 255) + "." + std::to_string(r & 255) + ".0/24," +
               target + ",no-resolve\n";
    }
  }
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

void Setup() {
  static bool done = [] {
    char tmpl[] = "/tmp/config-parse-bench-XXXXXX";
    if (const char* dir = mkdtemp(tmpl)) path::Path().SetHomeDir(dir);
    geodata::SetDownloader(std::make_shared<Offline>());
    setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
    log::SetLevel(log::LogLevel::Silent);
    log::SetOutput(log::DiscardWriter());
    return true;
  }();
  (void)done;
}

void BM_ParseLarge(benchmark::State& state) {
  Setup();
  const std::string doc = LargeDocument(5000, 200, 30000);
  for (auto _ : state) {
    auto cfg = config::Parse(doc);
    if (!cfg) {
      state.SkipWithError(cfg.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
