// Request-reply datagrams through the UDP road against socat relaying UDP
// and a direct client-echo loop, in one run. Each of 1 or 64 client flows
// (one UDP socket each) sends 64 bytes and waits for the echo before the
// next; reported: round trips per second over all flows, heap allocations
// per round trip of the whole process (clients and echo included; the
// direct loop is the baseline to subtract) and this process's CPU time per
// round trip.
//
//   tunnel  the port-forward stand-in hands each datagram to the tunnel,
//           DIRECT (MATCH rule) sends it to the echo, the reply is written
//           back; statistics on, a log subscriber draining on its own
//           thread, printed copy discarded
//   socat   socat UDP4-LISTEN,fork relaying to the echo (a process per
//           client flow)
//   direct  the clients send to the echo themselves
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "engine/common/observable/chan.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/pipeline/bench_util.h"
#include "tests/support/pipeline/outbounds.h"
#include "tests/support/pipeline/packet_inbound.h"

// Every heap allocation of the process, counted.
namespace {
std::atomic<uint64_t> allocations{0};
}

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::aligned_alloc(static_cast<size_t>(a), (n + static_cast<size_t>(a) - 1) & ~(static_cast<size_t>(a) - 1)))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace zarvo;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Kind { Tunnel, Socat, Direct };

constexpr size_t kPayload = 64;

async::Task<void> EchoLoop(std::shared_ptr<net::UdpConn> s) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto d = co_await s->ReadFrom(buf);
    if (!d) co_return;
    (void)co_await s->WriteTo(net::ConstBytes(buf.data(), d->size), d->from);
  }
}

// One client flow: `count` round trips to `to`; a lost datagram is sent
// again after 200 ms. The number of resends is added to *lost.
async::Task<Result<void>> Flow(std::shared_ptr<net::UdpConn> c, netip::AddrPort to, int count,
                               std::shared_ptr<std::atomic<int>> lost) {
  std::array<uint8_t, kPayload> out{};
  std::array<uint8_t, 2048> in{};
  for (int i = 0; i < count; ++i) {
    for (;;) {
      auto w = co_await c->WriteTo(out, to);
      if (!w) co_return Fail(w.error());
      (void)c->SetReadDeadline(Clock::now() + 200ms);
      auto r = co_await c->ReadFrom(in);
      if (r) break;
      if (lost->fetch_add(1) > 100000) co_return Fail(Error("too many lost datagrams"));
    }
  }
  co_return Result<void>{};
}

// socat relaying UDP from a port of its own to the echo.
struct Socat {
  pid_t pid = -1;
  uint16_t port = 0;
  explicit Socat(uint16_t echo) {
    // A free port: bound once and given back.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::close(fd);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const std::string listen = "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
      const std::string target = "UDP4:127.0.0.1:" + std::to_string(echo);
      execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(300ms);  // socat binds its socket
  }
  ~Socat() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};



void BM_RequestReply(benchmark::State& state) {
  // Flows end one second after their last datagram (60 s in the engine).
  tunnel::SetUDPIdleTimeoutForTest(1s);
  const Kind kind = static_cast<Kind>(state.range(0));
  const int flows = static_cast<int>(state.range(1));
  const int perFlow = static_cast<int>(state.range(2));
  pipeline::LogSubscriberOn();
  async::Runtime echoRt(1), inboundRt(1), clientRt(2);
  auto echo = *net::UdpConn::Listen(echoRt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  async::Spawn(echoRt.ExecutorAt(0), EchoLoop(echo));
  const uint16_t echoPort = echo->LocalAddr().port();

  statistic::Manager& manager = statistic::DefaultManager();
  std::shared_ptr<tunnel::Tunnel> t;
  std::unique_ptr<pipeline::TestPacketInbound> inbound;
  std::unique_ptr<Socat> socat;
  netip::AddrPort target(netip::Addr::V4Loopback(), echoPort);
  if (kind == Kind::Tunnel) {
    t = std::make_shared<tunnel::Tunnel>(&manager);
    t->SetStatus(tunnel::TunnelStatus::Running);
    t->SetMode(tunnel::TunnelMode::Direct);
    tunnel::ProxyTable table;
    table["DIRECT"] = pipeline::NewDirect();
    t->UpdateProxiesBlocking(std::move(table));
    inbound = std::make_unique<pipeline::TestPacketInbound>(inboundRt, t, constant::Type::TUNNEL,
                                                            "127.0.0.1:" + std::to_string(echoPort));
    target = netip::AddrPort(netip::Addr::V4Loopback(), inbound->Port());
  } else if (kind == Kind::Socat) {
    socat = std::make_unique<Socat>(echoPort);
    target = netip::AddrPort(netip::Addr::V4Loopback(), socat->port);
  }

  std::vector<std::shared_ptr<net::UdpConn>> clients;
  for (int i = 0; i < flows; ++i)
    clients.push_back(*net::UdpConn::Listen(clientRt.ExecutorAt(static_cast<size_t>(i) % clientRt.Size()),
                                            {netip::Addr::V4Loopback(), 0}));
  auto lost = std::make_shared<std::atomic<int>>(0);
  auto run = [&](int count) -> Result<void> {
    std::vector<std::future<Result<void>>> all;
    for (auto& c : clients) all.push_back(asio::co_spawn(c->GetExecutor(), Flow(c, target, count, lost), asio::use_future));
    Result<void> out;
    for (auto& f : all)
      if (auto r = f.get(); !r) out = r;
    return out;
  };
  // Warm-up: the flows start one after another (socat forks a process
  // per client), then every flow is established and pools are filled.
  for (auto& c : clients) {
    auto one = asio::co_spawn(c->GetExecutor(), Flow(c, target, 1, lost), asio::use_future);
    if (auto r = one.get(); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  if (auto r = run(50); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    const uint64_t a0 = allocations.load();
    const double cpu0 = pipeline::ProcessCpu();
    const auto t0 = Clock::now();
    if (auto r = run(perFlow); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double trips = static_cast<double>(flows) * perFlow;
    state.SetIterationTime(secs);
    state.counters["trips_per_s"] = trips / secs;
    state.counters["allocs_per_trip"] = static_cast<double>(allocations.load() - a0) / trips;
    state.counters["lost"] = lost->load();
    // This process only: socat's own processes are not counted.
    state.counters["cpu_us_per_trip"] = (pipeline::ProcessCpu() - cpu0) * 1e6 / trips;
  }
  for (auto& c : clients) c->Close();
  // The flows end once idle, before their inbound goes.
  const auto until = Clock::now() + 10s;
  while (manager.Size() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  echo->Close();
  inbound.reset();
  t.reset();
  std::this_thread::sleep_for(50ms);
}

// Arguments: kind (0 tunnel, 1 socat, 2 direct), flows, round trips per flow.
BENCHMARK(BM_RequestReply)
    ->ArgNames({"kind", "flows", "per_flow"})
    ->Args({0, 1, 20000})
    ->Args({1, 1, 20000})
    ->Args({2, 1, 20000})
    ->Args({0, 64, 1000})
    ->Args({1, 64, 1000})
    ->Args({2, 64, 1000})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
