// Bulk download over loopback, in one process: a TCP source sends N MiB,
// read (a) directly over TCP, (b) over one plain lib/quic stream from a
// QUIC server that relays it, and (c) through the Hysteria client (the
// outbound's settings: Brutal at the rate the server names) and the test
// server of tests/support/hysteria. Prints MB/s and CPU seconds per GiB of
// the process for each, best of the rounds.
//
//   hysteria_bulk [MiB=256] [rounds=3]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/hysteria/client.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "tests/support/hysteria/server.h"

using namespace zarvo;
using async::Task;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class T>
T Run(const net::Executor& ex, Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  async::Spawn(ex, [](Task<T> t, std::promise<T>* p) -> Task<void> { p->set_value(co_await std::move(t)); }(
                       std::move(t), &p));
  return f.get();
}

// Writes total bytes to every connection, then closes it.
Task<void> Source(net::Listener* l, size_t total) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), [](net::ConnPtr c, size_t total) -> Task<void> {
      std::vector<uint8_t> buf(64 * 1024, 'z');
      for (size_t sent = 0; sent < total;) {
        const size_t n = std::min(buf.size(), total - sent);
        if (!co_await c->Write(net::ConstBytes(buf.data(), n))) break;
        sent += n;
      }
      (void)co_await c->CloseWrite();
      // Read what the peer sent before closing: unread bytes would make
      // the close a reset, which can overtake the tail of the data.
      while (true) {
        auto n = co_await c->Read(buf);
        if (!n || *n == 0) break;
      }
      c->Close();
    }(*c, total));
  }
}

Task<size_t> Drain(net::ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  c->Close();
  co_return got;
}

Task<size_t> Direct(netip::AddrPort src) {
  auto c = co_await net::DialTcp(src);
  if (!c) co_return 0;
  co_return co_await Drain(*c);
}

// A plain QUIC server: every stream is relayed to the source.
Task<void> QuicRelay(std::shared_ptr<quicio::Endpoint> ep, netip::AddrPort src) {
  for (;;) {
    auto c = co_await ep->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), [](std::shared_ptr<quicio::Connection> c, netip::AddrPort src) -> Task<void> {
      for (;;) {
        auto s = co_await c->AcceptStream(true);
        if (!s) co_return;
        auto out = co_await net::DialTcp(src);
        if (!out) co_return;
        async::Spawn(c->GetExecutor(), net::Relay(hysteria::StreamAsConn(*s), *out));
      }
    }(*c, src));
  }
}

Task<size_t> PlainQuic(net::Executor ex, uint16_t port) {
  auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return 0;
  tlsengine::Config tls;
  tls.server_name = "bench.test";
  tls.insecure_skip_verify = true;
  tls.alpn = std::vector<std::string>{"bench"};
  const netip::AddrPort to(netip::Addr::V4Loopback(), port);
  auto dial = quicio::Dial(*pc, to, tls, quic::ConnectionConfig(), false);
  auto c = co_await std::move(dial);
  if (!c) co_return 0;
  auto s = co_await (*c)->OpenStreamSync(true);
  if (!s) co_return 0;
  const std::vector<uint8_t> hello = {'g'};
  (void)co_await (*s)->Write(hello);
  const size_t got = co_await Drain(*s);
  (*c)->CloseWithError(0, "");
  co_return got;
}

Task<size_t> Hysteria(std::shared_ptr<hysteria::Client> client, net::Executor ex, netip::AddrPort src) {
  auto dial = client->DialTCP("127.0.0.1", src.port(), std::make_shared<hysteriatest::LoopbackDialer>(ex));
  auto c = co_await std::move(dial);
  if (!c) {
    std::fprintf(stderr, "hysteria: %s\n", c.error().Text().c_str());
    co_return 0;
  }
  co_return co_await Drain(*c);
}

struct Figure {
  double mbps = 0, cpuPerGiB = 0;
};

template <class F>
Figure Measure(const char* name, size_t total, int rounds, F once) {
  Figure best;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuSeconds();
    const size_t got = once();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - c0;
    if (got != total) {
      std::fprintf(stderr, "%s: %zu of %zu bytes\n", name, got, total);
      continue;
    }
    const double mbps = double(total) / 1e6 / secs;
    if (mbps > best.mbps) best = {mbps, cpu / (double(total) / double(1ULL << 30))};
  }
  std::printf("%-12s %8.1f MB/s %7.2f CPU-s/GiB\n", name, best.mbps, best.cpuPerGiB);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t total = mib << 20;
  async::Runtime rt(4);
  auto l = net::TcpListener::Listen(rt.ExecutorAt(3), {netip::Addr::V4Loopback(), 0});
  if (!l) return 1;
  const netip::AddrPort src = (*l)->Addr();
  async::Spawn(rt.ExecutorAt(3), Source(l->get(), total));

  // The plain QUIC server, on its own thread as the test server is.
  auto pc = net::UdpConn::Listen(rt.ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  if (!pc) return 1;
  quic::EndpointConfig ec;
  const auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
  ec.tls.certificates = {cert};
  ec.tls.alpn = {"bench"};
  auto ep = quicio::Endpoint::Listen(*pc, ec);
  const uint16_t quicPort = ep->Addr().port();
  async::Spawn(rt.ExecutorAt(1), QuicRelay(ep, src));

  hysteriatest::ServerOptions so;
  so.recvBPS = 1'250'000'000;  // what a 10 Gbit/s "down" would grant
  auto hy = hysteriatest::Server::Start(rt.ExecutorAt(2), so);
  if (!hy) return 1;
  hysteria::ClientConfig cfg;
  cfg.ServerAddr = "127.0.0.1:" + std::to_string((*hy)->Ports()[0]);
  cfg.SendBPS = cfg.RecvBPS = 1'250'000'000;
  cfg.Auth = {'s', 'e', 'c', 'r', 'e', 't'};
  cfg.TLS.server_name = "hysteria.test";
  cfg.TLS.insecure_skip_verify = true;
  cfg.TLS.alpn = std::vector<std::string>{"hysteria"};
  cfg.Quic.enable_datagrams = true;
  cfg.Quic.initial_stream_window = 1'572'864;
  cfg.Quic.max_stream_window = 15'728'640;
  cfg.Quic.initial_connection_window = 6'710'886;
  cfg.Quic.max_connection_window = 67'108'864;
  cfg.Congestion = [](uint64_t rate) -> std::unique_ptr<quic::CongestionControl> {
    return congestion::NewBrutalSender(congestion::BrutalKind::Hysteria, rate);
  };
  auto client = std::make_shared<hysteria::Client>(cfg);

  std::printf("%zu MiB, best of %d\n", mib, rounds);
  Measure("tcp", total, rounds, [&] { return Run(rt.ExecutorAt(0), Direct(src)); });
  const Figure plain =
      Measure("quic", total, rounds, [&] { return Run(rt.ExecutorAt(0), PlainQuic(rt.ExecutorAt(0), quicPort)); });
  const Figure h = Measure("hysteria", total, rounds,
                           [&] { return Run(rt.ExecutorAt(0), Hysteria(client, rt.ExecutorAt(0), src)); });
  std::printf("hysteria / quic: %.2fx\n", plain.mbps > 0 ? h.mbps / plain.mbps : 0.0);
  (void)client->Close();
  (*hy)->Close();
  ep->Close();
  (*l)->Close();
  return 0;
}
