// The core's DNS services beside the work they wrap, timed in the same
// repetition (interleaved), against dnsmasq on loopback:
//
//   BM_EntryVsEngineExchange  the entry resolver's exchange of a node name
//                             from its warm cache, then the engine
//                             resolver's warm-cache exchange of the name
//   BM_ObservedVsBareLookup   LookupIP through the observing wrapper (two
//                             records appended each, the log at its 500),
//                             then through the bare engine resolver
//   BM_RecordsVsEncode        the dns.records handler's work on a full log
//                             (the filter read, the copy, the encoding),
//                             then encoding a copy of the same 500 alone
//   BM_RetriedVsPlainDial     dials through a retry-wrapped SOCKS5 node
//                             (first address good), then through the same
//                             node unwrapped, both through danted
//
// Each iteration runs kRound operations of each side in one coroutine, so
// the hop onto the runtime is paid once per round.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core-adapter/dns/dns_log.h"
#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/dns/dns_record.h"
#include "core-adapter/dns/entry_dns_resolver.h"
#include "core-adapter/dns/entry_reference_servers.h"
#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/tests/bench_support.h"
#include "engine/adapter/tests/socks_type.h"
#include "engine/config/config.h"
#include "engine/dns/resolver.h"
#include "tests/support/coro.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/peers.h"

using namespace zarvo;
using namespace zarvo::coreadapter::coredns;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRound = 2000;
// Dials per side and iteration: each dial leaves two loopback connections
// in TIME-WAIT, so the whole run stays well inside the ephemeral ports.
constexpr int kDials = 200;
constexpr const char* kNodeHost = "node.dial.test";

struct World {
  std::string error;
  std::optional<zarvo::testing::Peer> dnsmasq;
  dns::ResolverPtr engine;
  entryDNSResolverPtr entry;
  std::shared_ptr<DNSRecordLog> log = std::make_shared<DNSRecordLog>();
  std::shared_ptr<observedResolver> observed;
  // The dials: danted on 127.0.0.1, the target behind it, the node's name
  // answered by dnsmasq and resolved through the "proxy" wrapper.
  zarvo::testing::TempDir danteDir;
  std::optional<zarvo::testing::Peer> dante;
  std::optional<zarvo::testing::LoopbackPeer> target;
  constant::ProxyPtr plain, retried;
  resolver::ResolverPtr savedProxySlot;

  bool Up() {
    uint16_t port = 0;
    // node.dial.test has an A record and no AAAA (NODATA, answered locally).
    auto started = zarvo::testing::StartDnsmasq(
        {"--address=/bench.test/192.0.2.1", "--address=/bench.test/2001:db8::1", "--local=/dial.test/",
         "--host-record=node.dial.test,127.0.0.1", "--local-ttl=3600"},
        &port);
    if (!started) return Failed("dnsmasq did not start");
    dnsmasq.emplace(std::move(*started));
    dns::NameServer ns;
    ns.Net = "udp";
    ns.Addr = "127.0.0.1:" + std::to_string(port);
    dns::Config cfg;
    cfg.Main = {ns};
    cfg.IPv6 = true;
    cfg.CacheSize = 4096;
    engine = dns::NewResolver(std::move(cfg)).Main;
    if (!engine) return Failed("no engine resolver");
    auto servers = newEntryServers({ns}, {}, entryServerMode::kEntry, {}, engineUpstreamFactory());
    entry = std::make_shared<entryDNSResolver>(async::Context::Background(), servers, entryServerList{},
                                               std::make_shared<config::DNS>(), nullptr);
    auto scope = std::make_shared<dnsResolverScope>();
    log->setDNSResolverScope(scope);
    observed = makeObservedResolver(engine, {log, [] { return true; }}, scope, "direct");
    return UpDials(servers);
  }
  bool UpDials(const entryReferenceServersPtr& servers) {
    target = zarvo::testing::LoopbackPeer::Bind("127.0.0.1", 0, 'Y');
    if (!target) return Failed("no target port");
    target->Start();
    uint16_t socksPort = 0;
    auto started = zarvo::testing::StartDante(danteDir.path(), &socksPort);
    if (!started) return Failed("danted did not start");
    dante.emplace(std::move(*started));
    adapter::testing::RegisterTestSocks();
    auto node = [&](const char* name) -> constant::ProxyPtr {
      value::Mapping m{{"name", name}, {"type", "test-socks5"}, {"server", kNodeHost}, {"port", socksPort}};
      auto p = adapter::ParseProxy(m);
      if (!p) return nullptr;
      constant::ProxyPtr out = *p;
      if (std::string(name) == "retried" && !installNodeEntryRetry(out, m, nullptr)) return nullptr;
      return out;
    };
    plain = node("plain");
    retried = node("retried");
    if (!plain || !retried) return Failed("the nodes could not be built");
    if (!std::dynamic_pointer_cast<retryNodeAdapter>(
            std::static_pointer_cast<adapter::Proxy>(retried)->Adapter()))
      return Failed("the retried node is not wrapped");
    // The node-entry scope both nodes resolve through: its own entry
    // resolver over the same dnsmasq, the two nodes indexed.
    auto [life, cancel] = async::WithCancel(async::Context::Background());
    auto nodeScope = std::make_shared<dnsResolverScope>();
    nodeScope->entry = std::make_shared<entryDNSResolver>(life, servers, entryServerList{},
                                                          std::make_shared<config::DNS>(), nullptr);
    nodeScope->cancel = cancel;
    nodeScope->nodes = std::make_shared<entryDomainIndex>(
        entryDomainIndex::ProxyMap{{"plain", plain}, {"retried", retried}}, entryDomainIndex::ProviderMap{});
    dialLog->setDNSResolverScope(nodeScope);
    savedProxySlot = resolver::ProxyServerAddrResolver().Load();
    resolver::ProxyServerAddrResolver().Store(
        makeObservedResolver(engine, {dialLog, [] { return true; }}, nodeScope, "proxy"));
    return true;
  }
  std::shared_ptr<DNSRecordLog> dialLog = std::make_shared<DNSRecordLog>();
  bool Failed(std::string e) {
    error = std::move(e);
    return false;
  }
  void Down() {
    if (plain) resolver::ProxyServerAddrResolver().Store(savedProxySlot);
    dialLog->setDNSResolverScope(nullptr);
    if (target) target->Stop();
    dante.reset();
    log->setDNSResolverScope(nullptr);
    dnsmasq.reset();
  }
};

World* world = nullptr;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

dnsmsg::Msg Question(const std::string& name, uint16_t type) {
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, name, type);
  return q;
}

// kRound exchanges of one name through each; the two durations, or an
// error text.
async::Task<Result<std::pair<Clock::duration, Clock::duration>>> ExchangeRound(std::string name) {
  const dnsmsg::Msg q = Question(name, dnsmsg::TypeA);
  auto t0 = Clock::now();
  for (int i = 0; i < kRound; ++i) {
    auto op = world->entry->exchange(async::Context::Background(), q);
    auto a = co_await std::move(op);
    if (!a) co_return Fail(Error("entry exchange: " + a.error().Text()));
    if (!a->msg || a->msg->answer.empty()) co_return Fail(Error("entry exchange: no answer"));
  }
  const Clock::duration entry = Clock::now() - t0;
  t0 = Clock::now();
  for (int i = 0; i < kRound; ++i) {
    auto op = world->engine->ExchangeContext(async::Context::Background(), q);
    auto a = co_await std::move(op);
    if (!a) co_return Fail(Error("engine exchange: " + a.error().Text()));
    if (a->answer.empty()) co_return Fail(Error("engine exchange: no answer"));
  }
  co_return std::make_pair(entry, Clock::now() - t0);
}

async::Task<Result<std::pair<Clock::duration, Clock::duration>>> LookupRound(std::string name) {
  auto t0 = Clock::now();
  for (int i = 0; i < kRound; ++i) {
    auto op = world->observed->LookupIP(async::Context::Background(), name);
    auto a = co_await std::move(op);
    if (!a || a->size() != 2) co_return Fail(Error("observed lookup failed"));
  }
  const Clock::duration observed = Clock::now() - t0;
  t0 = Clock::now();
  for (int i = 0; i < kRound; ++i) {
    auto op = world->engine->LookupIP(async::Context::Background(), name);
    auto a = co_await std::move(op);
    if (!a || a->size() != 2) co_return Fail(Error("bare lookup failed"));
  }
  co_return std::make_pair(observed, Clock::now() - t0);
}

// kDials dials through each node, each connection closed once it is up
// (danted has connected to the target and answered).
async::Task<Result<std::pair<Clock::duration, Clock::duration>>> DialRound() {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::TCP;
  md->DstIP = *netip::ParseAddr("127.0.0.1");
  md->DstPort = world->target->port();
  Clock::duration took[2]{};
  const constant::ProxyPtr nodes[2] = {world->retried, world->plain};
  // The two nodes take turns dial by dial: danted's own time drifts with
  // the machine's load far more than the wrapper costs.
  for (int i = 0; i < kDials; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto t0 = Clock::now();
      auto op = nodes[side]->DialContext(async::Context::Background(), md);
      auto c = co_await std::move(op);
      if (!c) co_return Fail(Error(std::string(side ? "plain" : "retried") + " dial: " + c.error().Text()));
      (*c)->Close();
      took[side] += Clock::now() - t0;
    }
  }
  co_return std::make_pair(took[0], took[1]);
}

template <class Round>
void Pair(benchmark::State& state, Round round, const char* ours, const char* reference, int per = kRound) {
  double a = 0, b = 0;
  // The first round fills the caches; it is not counted.
  if (auto warm = zarvo::testing::Await(round()); !warm) {
    state.SkipWithError(warm.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = zarvo::testing::Await(round());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    a += Seconds(r->first);
    b += Seconds(r->second);
    state.SetIterationTime(Seconds(r->first));
  }
  const double n = static_cast<double>(state.iterations()) * per;
  state.counters[std::string(ours) + "_us"] = a / n * 1e6;
  state.counters[std::string(reference) + "_us"] = b / n * 1e6;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}

void BM_EntryVsEngineExchange(benchmark::State& state) {
  Pair(
      state, [] { return ExchangeRound("node.bench.test."); }, "entry", "engine");
}
BENCHMARK(BM_EntryVsEngineExchange)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ObservedVsBareLookup(benchmark::State& state) {
  Pair(
      state, [] { return LookupRound("web.bench.test"); }, "observed", "bare");
}
BENCHMARK(BM_ObservedVsBareLookup)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RecordsVsEncode(benchmark::State& state) {
  DNSRecordLog& log = *world->log;
  if (log.count() < DNSRecordLog::kLimit) {
    state.SkipWithError("the log holds fewer than 500 records (run BM_ObservedVsBareLookup first)");
    return;
  }
  const std::vector<DNSRecord> copy = log.dnsRecordsCopy();
  double handler = 0, encode = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
      auto filter = dnsFilter(R"({"category":"all"})");
      std::string out = dnsRecordsJSON(log.filteredDNSRecords(*filter));
      bytes = out.size();
      benchmark::DoNotOptimize(out);
    }
    const Clock::duration a = Clock::now() - t0;
    t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
      std::string out = dnsRecordsJSON(copy);
      benchmark::DoNotOptimize(out);
    }
    const Clock::duration b = Clock::now() - t0;
    handler += Seconds(a);
    encode += Seconds(b);
    state.SetIterationTime(Seconds(a));
  }
  const double n = static_cast<double>(state.iterations()) * 20;
  state.counters["records_us"] = handler / n * 1e6;
  state.counters["encode_us"] = encode / n * 1e6;
  state.counters["ratio"] = encode > 0 ? handler / encode : 0;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordsVsEncode)->Iterations(10)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RetriedVsPlainDial(benchmark::State& state) {
  Pair(
      state, [] { return DialRound(); }, "retried", "plain", kDials);
}
BENCHMARK(BM_RetriedVsPlainDial)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  World w;
  world = &w;
  return benchcore::RunBenchmarks(argc, argv, w);
}
