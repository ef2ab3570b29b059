// A flat list of 100,000 DOMAIN-SUFFIX rules before MATCH, against the same
// tunnel with MATCH alone. Reported: outbound choices per second (each a new
// flow's rule walk through the tunnel: configuration lock, statistics of the
// wrappers, the proxy lookup) for a host that only the last suffix rule
// matches and for one that falls to MATCH; and the start of the profile: the
// document parsed (rules built and wrapped) and the rule list handed to the
// tunnel (its index built), which is what a core start does with the rules;
// and core.start of that profile on the core program itself (bin/zarvo-dezoravu
// beside this program, on its standard input and output): the settings
// applied to the profile, the validation child's parse, the core's own
// parse and the engine's start, from the request line written to the reply
// read.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/value/json.h"
#include "engine/component/geodata/geodata.h"
#include "engine/config/config.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"
#include "engine/rules/index/index.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/pipeline/outbounds.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kLong = 100000;
constexpr int kChoices = 20000;

class Offline final : public geodata::Downloader {
 public:
  Result<void> Download(const std::string&, const std::string&) override { return Fail(Error("offline")); }
};

void Quiet() {
  static bool done = [] {
    char tmpl[] = "/tmp/long-list-bench-XXXXXX";
    if (const char* dir = mkdtemp(tmpl)) path::Path().SetHomeDir(dir);
    geodata::SetDownloader(std::make_shared<Offline>());
    setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
    log::SetLevel(log::LogLevel::Silent);
    log::SetOutput(log::DiscardWriter());
    return true;
  }();
  (void)done;
}

std::string SuffixLine(int i) { return "DOMAIN-SUFFIX,s" + std::to_string(i) + ".example.net,P"; }

tunnel::TunnelPtr NewTunnel(int suffixes) {
  auto t = std::make_shared<tunnel::Tunnel>();
  t->SetStatus(tunnel::TunnelStatus::Running);
  tunnel::RuleList list;
  list.reserve(static_cast<size_t>(suffixes) + 1);
  for (int i = 0; i < suffixes; ++i)
    list.push_back(rules::wrapper::NewRuleWrapper(*rules::ParseRuleLine(SuffixLine(i))));
  list.push_back(rules::wrapper::NewRuleWrapper(*rules::ParseRuleLine("MATCH,DIRECT")));
  t->UpdateRulesBlocking(std::move(list), {});
  tunnel::ProxyTable proxies;
  proxies["DIRECT"] = pipeline::NewDirect();
  proxies["P"] = pipeline::NewDirect();
  t->UpdateProxiesBlocking(std::move(proxies));
  return t;
}

async::Task<Result<void>> Choose(tunnel::TunnelPtr t, std::string host, int n) {
  for (int i = 0; i < n; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::SOCKS5;
    m->Host = host;
    m->DstIP = netip::Addr::V4Loopback();
    m->DstPort = 443;
    m->SrcIP = netip::Addr::V4Loopback();
    m->SrcPort = static_cast<uint16_t>(40000 + i % 20000);
    auto r = co_await t->ResolveMetadata(m);
    if (!r) co_return Fail(r.error());
    benchmark::DoNotOptimize(r->proxy);
  }
  co_return Result<void>{};
}

// Arguments: suffix rules before MATCH (0 or 100,000); the host (0 matches
// the last suffix rule, 1 falls to MATCH).
void BM_Choice(benchmark::State& state) {
  Quiet();
  const int suffixes = static_cast<int>(state.range(0));
  const std::string host = state.range(1) == 0 ? "www.s" + std::to_string(kLong - 1) + ".example.net"
                                               : "www.elsewhere.example.org";
  auto t = NewTunnel(suffixes);
  async::Runtime rt{1};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = asio::co_spawn(rt.ExecutorAt(0), Choose(t, host, kChoices), asio::use_future).get();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    state.SetIterationTime(secs);
    state.counters["choices_per_s"] = kChoices / secs;
    state.counters["us_per_choice"] = secs * 1e6 / kChoices;
  }
  rt.Stop();
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_Choice)
    ->ArgNames({"suffixes", "late0_match1"})
    ->Args({0, 0})
    ->Args({kLong, 0})
    ->Args({kLong, 1})
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string LongProfile() {
  std::string doc =
      "mixed-port: 0\nmode: rule\nlog-level: silent\nproxies:\n  - {name: P, type: direct}\nrules:\n";
  for (int i = 0; i < kLong; ++i) doc += "  - " + SuffixLine(i) + "\n";
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

// The 100,000-rule profile: parse, then the tunnel takes the rules.
void BM_Start(benchmark::State& state) {
  Quiet();
  const std::string doc = LongProfile();
  for (auto _ : state) {
    auto t = std::make_shared<tunnel::Tunnel>();
    const auto t0 = Clock::now();
    auto cfg = config::Parse(doc);
    if (!cfg) {
      state.SkipWithError(cfg.error().Text().c_str());
      break;
    }
    const auto t1 = Clock::now();
    // The index alone, for its size (the tunnel builds its own below).
    state.counters["index_MiB"] =
        static_cast<double>(rules::index::ListIndex((*cfg)->Rules).Bytes()) / (1 << 20);
    const auto t1b = Clock::now();
    t->UpdateRulesBlocking(std::move((*cfg)->Rules), std::move((*cfg)->SubRules));
    const auto t2 = Clock::now();
    const double parse = std::chrono::duration<double>(t1 - t0).count();
    const double install = std::chrono::duration<double>(t2 - t1b).count();
    state.SetIterationTime(parse + install);
    state.counters["parse_ms"] = parse * 1e3;
    state.counters["install_ms"] = install * 1e3;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_Start)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The core program on its standard input and output.
class StdioCore {
 public:
  StdioCore(const std::string& binary, const std::string& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{binary, "--stdio", "--data-dir", dir};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StdioCore() {
    if (to_ >= 0) ::close(to_);  // end of input ends the core
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  bool Up() const { return pid_ > 0; }
  // One request; its reply line.
  std::string Call(const std::string& method, const std::string& payload) {
    const std::string line = R"({"id":1,"method":")" + method + R"(","payload":)" + payload + "}\n";
    for (size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(to_, line.data() + at, line.size() - at);
      if (n <= 0) return "";
      at += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[4096];
    while (reply.find('\n') == std::string::npos) {
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    return reply.substr(0, reply.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A loopback port free at this moment, for the core's DNS listener.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// core.start of the 100,000-rule profile, each repetition on a fresh core
// program with a data folder of its own; no local ports.
void BM_CoreStart(benchmark::State& state) {
  // ZARVO_LONG_LIST_CORE names another core program (an earlier build, run
  // interleaved with this one).
  const char* other = std::getenv("ZARVO_LONG_LIST_CORE");
  const std::string binary =
      other != nullptr && *other != '\0'
          ? std::string(other)
          : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zarvo-dezoravu").string();
  const std::string start =
      R"({"config":)" + value::QuoteJSON(LongProfile()) + R"(,"profileId":"bench","port":0})";
  for (auto _ : state) {
    char tmpl[] = "/tmp/long-list-core-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
      state.SkipWithError("no data folder");
      break;
    }
    {
      StdioCore core(binary, dir);
      if (!core.Up()) {
        state.SkipWithError(("cannot run " + binary).c_str());
        break;
      }
      const std::string dns =
          R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(FreePort()) + R"("}}})";
      if (std::string r = core.Call("settings.set", dns); r.find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError(("settings.set: " + r).c_str());
        break;
      }
      const auto t0 = Clock::now();
      const std::string r = core.Call("core.start", start);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (r.find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError(("core.start: " + r.substr(0, 300)).c_str());
        break;
      }
      state.SetIterationTime(secs);
      core.Call("core.stop", "{}");
    }
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_CoreStart)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
