// A flat list of 100,000 DOMAIN-SUFFIX (or DOMAIN-KEYWORD) rules before
// MATCH, against the same tunnel with MATCH alone. Reported: outbound choices
// per second (each a new flow's rule walk through the tunnel: configuration
// lock, statistics of the wrappers, the proxy lookup) for a host that only
// the last rule matches and for one that falls to MATCH, the keywords also
// with every rule asked in turn (what a keyword list cost before its run was
// indexed); one run's keyword lookup, the former substring search per
// keyword against the automaton, with the index's size and build time; and
// the start of the profile: the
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
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/rules/gen.h"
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

// 100,000 keywords of 6-10 letters from a fixed seed.
const std::vector<std::string>& Keywords() {
  static const std::vector<std::string> words = [] {
    bench::Rng rng{0x6b657977u};
    std::vector<std::string> w;
    for (int i = 0; i < kLong; ++i) w.push_back(rng.Label(6, 10));
    return w;
  }();
  return words;
}

std::string KeywordLine(int i) { return "DOMAIN-KEYWORD," + Keywords()[static_cast<size_t>(i)] + ",P"; }

enum Kind { kSuffix = 0, kKeyword = 1, kKeywordAsked = 2 };

// Hands the match to its rule without being a wrapper or a kind the index
// knows: a list of these is walked one rule at a time.
class Opaque final : public constant::Rule {
 public:
  explicit Opaque(constant::RulePtr inner) : inner_(std::move(inner)) {}
  std::string Adapter() const override { return inner_->Adapter(); }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override {
    return inner_->Match(m, h);
  }
  std::string Payload() const override { return inner_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return inner_->RuleType(); }

 private:
  constant::RulePtr inner_;
};

// The host only the last rule of the kind matches (late) or none does.
std::string Host(int kind, bool late) {
  if (!late) return "www.elsewhere.example.org";
  if (kind == kSuffix) return "www.s" + std::to_string(kLong - 1) + ".example.net";
  return "www." + Keywords().back() + ".example.net";
}

tunnel::TunnelPtr NewTunnel(int kind, int count) {
  auto t = std::make_shared<tunnel::Tunnel>();
  t->SetStatus(tunnel::TunnelStatus::Running);
  tunnel::RuleList list;
  list.reserve(static_cast<size_t>(count) + 1);
  for (int i = 0; i < count; ++i) {
    constant::RulePtr r = *rules::ParseRuleLine(kind == kSuffix ? SuffixLine(i) : KeywordLine(i));
    if (kind == kKeywordAsked) r = std::make_shared<Opaque>(std::move(r));
    list.push_back(rules::wrapper::NewRuleWrapper(std::move(r)));
  }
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

// Arguments: the kind (0 suffixes, 1 keywords, 2 keywords asked one by
// one); rules before MATCH (0 or 100,000); the host (0 matches the last
// rule, 1 falls to MATCH).
void BM_Choice(benchmark::State& state) {
  Quiet();
  const int kind = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const std::string host = Host(kind, state.range(2) == 0);
  // Every rule asked costs milliseconds a choice.
  const int choices = kind == kKeywordAsked ? kChoices / 100 : kChoices;
  auto t = NewTunnel(kind, count);
  async::Runtime rt{1};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = asio::co_spawn(rt.ExecutorAt(0), Choose(t, host, choices), asio::use_future).get();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    state.SetIterationTime(secs);
    state.counters["choices_per_s"] = choices / secs;
    state.counters["us_per_choice"] = secs * 1e6 / choices;
  }
  rt.Stop();
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// One timed iteration per repetition, with the range over the repetitions.
template <int kRepetitions>
void Timed(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Choice)
    ->ArgNames({"kind", "rules", "late0_match1"})
    ->Args({kSuffix, 0, 0})
    ->Args({kSuffix, kLong, 0})
    ->Args({kSuffix, kLong, 1})
    ->Args({kKeyword, kLong, 0})
    ->Args({kKeyword, kLong, 1})
    ->Args({kKeywordAsked, kLong, 0})
    ->Args({kKeywordAsked, kLong, 1})
    ->Apply(Timed<5>);

// The resident memory of this process.
double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// One run of the 100,000 keywords on its own (no tunnel, no wrappers): the
// lowest keyword in the host by a substring search per keyword in position
// order (how the index answered a keyword run before), and by the index's
// automaton (ListIndex::Next). Arguments: 0 the search, 1 the automaton;
// the host (0 holds only the last keyword, 1 none). Also: the index's
// bytes and build time, and the resident memory its build added (and
// what of it stays after malloc_trim).
void BM_KeywordLookup(benchmark::State& state) {
  Quiet();
  const bool automaton = state.range(0) == 1;
  const std::string host = Host(kKeyword, state.range(1) == 0);
  const size_t want = state.range(1) == 0 ? kLong - 1 : kLong;
  std::vector<constant::RulePtr> list;
  for (int i = 0; i < kLong; ++i) list.push_back(*rules::ParseRuleLine(KeywordLine(i)));
  // The former layout: the texts in one buffer, a view per keyword.
  std::string texts;
  for (const auto& k : Keywords()) texts += k;
  std::vector<std::string_view> views;
  for (size_t at = 0; const auto& k : Keywords()) {
    views.emplace_back(texts.data() + at, k.size());
    at += k.size();
  }
  std::optional<rules::index::ListIndex> idx;
  const double rss0 = ResidentBytes();
  const auto b0 = Clock::now();
  if (automaton) idx.emplace(list);
  const double build = std::chrono::duration<double>(Clock::now() - b0).count();
  const double rss = ResidentBytes() - rss0;
  // What stays once the allocator hands its free pages back (the build's
  // temporaries leave free heap behind).
  ::malloc_trim(0);
  const double kept = ResidentBytes() - rss0;
  constant::Metadata m;
  m.Host = host;
  const int n = automaton ? 200000 : 200;
  for (auto _ : state) {
    size_t got = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (automaton) {
        got = idx->Next(0, m);
      } else {
        got = kLong;
        for (size_t k = 0; k < views.size(); ++k)
          if (std::string_view(m.Host).find(views[k]) != std::string_view::npos) {
            got = k;
            break;
          }
      }
      benchmark::DoNotOptimize(got);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got != want) {
      state.SkipWithError(("lowest keyword " + std::to_string(got)).c_str());
      break;
    }
    state.SetIterationTime(secs);
    state.counters["ns_per_lookup"] = secs * 1e9 / n;
  }
  if (automaton) {
    state.counters["index_MiB"] = static_cast<double>(idx->Bytes()) / (1 << 20);
    state.counters["build_ms"] = build * 1e3;
    state.counters["rss_added_MiB"] = rss / (1 << 20);
    state.counters["rss_kept_MiB"] = kept / (1 << 20);
  } else {
    // What the former index held for the run: texts, a view and a position
    // per keyword in the run's key list and its keyword list, a chain word.
    state.counters["index_MiB"] =
        static_cast<double>(texts.size() +
                            views.size() * (2 * sizeof(std::string_view) + 2 * sizeof(uint32_t))) /
        (1 << 20);
  }
}
BENCHMARK(BM_KeywordLookup)
    ->ArgNames({"automaton", "late0_none1"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Apply(Timed<5>);

// The 100,000-rule profile of the kind (suffixes or keywords).
std::string LongProfile(int kind) {
  std::string doc =
      "mixed-port: 0\nmode: rule\nlog-level: silent\nproxies:\n  - {name: P, type: direct}\nrules:\n";
  for (int i = 0; i < kLong; ++i) doc += "  - " + (kind == kSuffix ? SuffixLine(i) : KeywordLine(i)) + "\n";
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

// The 100,000-rule profile: parse, then the tunnel takes the rules.
// Argument: the kind (0 suffixes, 1 keywords).
void BM_Start(benchmark::State& state) {
  Quiet();
  const std::string doc = LongProfile(static_cast<int>(state.range(0)));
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
BENCHMARK(BM_Start)->ArgNames({"kind"})->Arg(kSuffix)->Arg(kKeyword)->Apply(Timed<3>);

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
      R"({"config":)" + value::QuoteJSON(LongProfile(kSuffix)) + R"(,"profileId":"bench","port":0})";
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
BENCHMARK(BM_CoreStart)->Apply(Timed<3>);

}  // namespace

BENCHMARK_MAIN();
