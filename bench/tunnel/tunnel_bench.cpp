// New TCP flows through the tunnel against a plain relay and a direct
// connection, in one run. Each run keeps 64 client loops busy; a loop
// connects, its connection is handed off, DIRECT reaches a local echo,
// one byte goes each way, and the flow ends. Reported: flows per second,
// p50 and p99 of one flow (connect to its end), the process's CPU time per
// flow (clients and echo included), and, for
// 2,000 idle flows held open after one byte each way, the heap and the
// resident memory each flow costs.
//
//   tunnel  the engine's road: MATCH,DIRECT rule, statistics, a log
//           subscriber draining on its own thread, printed copy discarded
//   plain   accept, dial the echo, relay
//   direct  the client connects to the echo itself (one connection per
//           flow: the ceiling)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/observable/chan.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/pipeline/dial.h"
#include "tests/support/pipeline/bench_util.h"
#include "tests/support/pipeline/outbounds.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoops = 64;

enum class Kind { Tunnel, Plain, Direct };

// ---- peers ----

// Echoes; with once set it closes after the first bytes, so the sockets
// that wait out TIME_WAIT are the servers' (no ephemeral port is held by
// the churn of flows).
async::Task<void> Echo(net::ConnPtr c, bool once) {
  std::array<uint8_t, 512> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(net::ConstBytes(buf.data(), *n))) break;
    if (once) break;
  }
  c->Close();
}

async::Task<void> AcceptLoop(std::shared_ptr<net::TcpListener> l, std::function<async::Task<void>(net::ConnPtr)> serve) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), serve(*c));
  }
}

async::Task<void> PlainRelay(net::ConnPtr c, netip::AddrPort echo) {
  auto out = co_await net::DialTcp(echo);
  if (!out) {
    c->Close();
    co_return;
  }
  net::ConnPtr o = *out;
  co_await net::Relay(c, o);
}

async::Task<void> ToTunnel(tunnel::TunnelPtr t, net::ConnPtr c, netip::AddrPort echo) {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = c->RemoteAddr().addr();
  m->SrcPort = c->RemoteAddr().port();
  m->DstIP = echo.addr();
  m->DstPort = echo.port();
  co_await t->HandleTCPConn(c, m);
}

// One flow: connect, a byte there and back. Holds the connection open when
// keep is given (for the idle memory figure); otherwise waits for the end
// the echo starts and closes.
async::Task<Result<void>> OneFlow(netip::AddrPort to, std::shared_ptr<std::vector<net::ConnPtr>> keep) {
  // From 127.0.0.2: a client port that DIRECT also uses toward the echo
  // would be refused as a loop (both on 127.0.0.1).
  auto c = co_await pipeline::DialFromClientIP(to);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  std::array<uint8_t, 1> b{'x'};
  if (auto w = co_await conn->Write(b); !w) co_return Fail(w.error());
  auto r = co_await net::ReadFull(conn, b);
  if (!r) co_return Fail(r.error());
  if (keep) {
    keep->push_back(conn);
    co_return Result<void>{};
  }
  auto end = co_await conn->Read(b);
  conn->Close();
  if (end || !Is(end.error(), errs::EOF_())) co_return Fail(Error("the flow did not end"));
  co_return Result<void>{};
}

async::Task<Result<void>> Loop(netip::AddrPort to, int flows, std::shared_ptr<std::vector<double>> micros) {
  for (int i = 0; i < flows; ++i) {
    auto t0 = Clock::now();
    auto r = co_await OneFlow(to, nullptr);
    if (!r) co_return r;
    micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return Result<void>{};
}

// ---- the set-up of one kind ----

struct Setup {
  async::Runtime clients{2}, front{2}, echo{1};
  std::shared_ptr<net::TcpListener> echoL, frontL;
  tunnel::TunnelPtr t;
  netip::AddrPort target;  // where clients connect

  Setup(Kind kind, bool echoOnce) {
    echoL = std::move(*net::TcpListener::Listen(echo.ExecutorAt(0), {netip::Addr::V4Loopback(), 0}));
    async::Spawn(echo.ExecutorAt(0),
                 AcceptLoop(echoL, [echoOnce](net::ConnPtr c) { return Echo(std::move(c), echoOnce); }));
    const auto echoAddr = echoL->Addr();
    if (kind == Kind::Direct) {
      target = echoAddr;
      return;
    }
    frontL = std::move(*net::TcpListener::Listen(front.ExecutorAt(0), {netip::Addr::V4Loopback(), 0}));
    frontL->SetConnExecutors([this] { return front.NextExecutor(); });
    target = frontL->Addr();
    if (kind == Kind::Plain) {
      async::Spawn(front.ExecutorAt(0),
                   AcceptLoop(frontL, [echoAddr](net::ConnPtr c) { return PlainRelay(std::move(c), echoAddr); }));
      return;
    }
    t = std::make_shared<tunnel::Tunnel>();
    t->SetStatus(tunnel::TunnelStatus::Running);
    auto rule = rules::ParseRuleLine("MATCH,DIRECT");
    t->UpdateRulesBlocking({rules::wrapper::NewRuleWrapper(*rule)}, {});
    tunnel::ProxyTable proxies;
    proxies["DIRECT"] = pipeline::NewDirect();
    t->UpdateProxiesBlocking(std::move(proxies));
    auto tp = t;
    async::Spawn(front.ExecutorAt(0), AcceptLoop(frontL, [tp, echoAddr](net::ConnPtr c) {
                   return ToTunnel(tp, std::move(c), echoAddr);
                 }));
  }
  ~Setup() {
    if (frontL) asio::post(front.ExecutorAt(0), [l = frontL] { l->Close(); });
    asio::post(echo.ExecutorAt(0), [l = echoL] { l->Close(); });
    std::this_thread::sleep_for(50ms);  // lets the accept loops end before the runtimes stop
    clients.Stop();
    front.Stop();
    echo.Stop();
  }
};



double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void BM_NewFlows(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const int perLoop = static_cast<int>(state.range(1));
  pipeline::LogSubscriberOn("ZARVO_TUNNEL_BENCH_LOG");
  Setup s(kind, true);
  for (auto _ : state) {
    std::vector<std::shared_ptr<std::vector<double>>> lat;
    std::vector<std::future<Result<void>>> loops;
    const double cpu0 = pipeline::ProcessCpu();
    auto t0 = Clock::now();
    for (int i = 0; i < kLoops; ++i) {
      lat.push_back(std::make_shared<std::vector<double>>());
      loops.push_back(asio::co_spawn(s.clients.NextExecutor(), Loop(s.target, perLoop, lat.back()), asio::use_future));
    }
    for (auto& l : loops) {
      if (auto r = l.get(); !r) {
        state.SkipWithError(("a flow failed: " + r.error().Text()).c_str());
        return;
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = pipeline::ProcessCpu() - cpu0;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v->begin(), v->end());
    state.SetIterationTime(secs);
    state.counters["flows_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p50_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
    // Client, echo and whatever sits between them, all threads.
    state.counters["cpu_us_per_flow"] = cpu * 1e6 / static_cast<double>(all.size());
  }
}
// Arguments: kind (0 tunnel, 1 plain, 2 direct), flows per loop.
BENCHMARK(BM_NewFlows)
    ->ArgNames({"kind", "per_loop"})
    ->Args({1, 100})
    ->Args({0, 100})
    ->Args({2, 100})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// 2,000 flows opened (a byte each way) and left idle; what each costs.
// The figure holds the whole process's share of a flow: client and echo
// ends included, which the direct kind shows alone.
void BM_IdleFlows(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(4 * n + 256)) {
    state.SkipWithError("too few descriptors allowed: raise the hard limit (ulimit -Hn)");
    return;
  }
  pipeline::LogSubscriberOn("ZARVO_TUNNEL_BENCH_LOG");
  Setup s(kind, false);
  // Warm: one flow first, so one-time allocations are not counted.
  auto warm = std::make_shared<std::vector<net::ConnPtr>>();
  (void)asio::co_spawn(s.clients.ExecutorAt(0), OneFlow(s.target, warm), asio::use_future).get();
  std::this_thread::sleep_for(100ms);
  malloc_trim(0);
  const size_t heap0 = HeapInUse(), rss0 = RssBytes();
  auto keep = std::make_shared<std::vector<net::ConnPtr>>();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      auto r = asio::co_spawn(s.clients.ExecutorAt(0), OneFlow(s.target, keep), asio::use_future).get();
      if (!r) {
        state.SkipWithError(("a flow failed: " + r.error().Text()).c_str());
        return;
      }
    }
    std::this_thread::sleep_for(300ms);  // the relays settle into their idle waits
    const double heap = static_cast<double>(HeapInUse() - heap0) / n;
    const double rss = static_cast<double>(RssBytes() - rss0) / n;
    state.counters["heap_per_flow_KiB"] = heap / 1024;
    state.counters["rss_per_flow_KiB"] = rss / 1024;
    state.SetIterationTime(1);
  }
  asio::post(s.clients.ExecutorAt(0), [keep, warm] {
    for (auto& c : *keep) c->Close();
    for (auto& c : *warm) c->Close();
  });
  std::this_thread::sleep_for(300ms);
}
BENCHMARK(BM_IdleFlows)
    ->ArgNames({"kind", "flows"})
    ->Args({1, 2000})
    ->Args({0, 2000})
    ->Args({2, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
