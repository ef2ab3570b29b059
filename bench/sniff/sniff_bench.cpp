// The sniffers' costs in one run, each beside its reference.
//
//   SniffTLS / SniffHTTP1 / SniffHTTP2   one call on a whole first flight
//   QUICBareOpen       AES-128-GCM open of a 1,200-byte Initial's payload
//   QUICLaterInitial   the sniffer's path for a later Initial of a flow
//                      (keys already derived): header protection, open,
//                      frame scan; goal <= 2x QUICBareOpen
//   HttpsFirstByte/sniff:0|1   a TLS flow through the tunnel (port
//                      forward -> MATCH,DIRECT -> local echo): connect,
//                      write a whole ClientHello, first byte back; p50 and
//                      p99 in microseconds; goal p50(on) <= 1.05x p50(off)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/component/sniffer/quic_internal.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/component/sniffer/tests/builders.h"
#include "engine/component/sniffer/tests/quic_builders.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tunnel.h"
#include "lib/crypto/aeads.h"
#include "tests/support/pipeline/dial.h"
#include "tests/support/pipeline/outbounds.h"

namespace {

using namespace zarvo;
using namespace zarvo::sniff::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

Bytes BrowserLikeHello() {
  HelloOptions o;
  o.extensions = {Padding(8), Alpn(2), ServerName("www.example.com"), Padding(300)};
  return ClientHello(o);
}

void SniffTLS(benchmark::State& state) {
  Bytes rec = Records(BrowserLikeHello(), 16384);
  for (auto _ : state) benchmark::DoNotOptimize(sniff::SniffTLSVerdict(rec));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size()));
}
BENCHMARK(SniffTLS);

void SniffHTTP1(benchmark::State& state) {
  std::string req =
      "GET /index.html HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n"
      "Accept-Language: en\r\nHost: www.example.com\r\nConnection: keep-alive\r\n\r\n";
  Bytes d(req.begin(), req.end());
  for (auto _ : state) benchmark::DoNotOptimize(sniff::SniffHTTPVerdict(d));
}
BENCHMARK(SniffHTTP1);

void SniffHTTP2(benchmark::State& state) {
  Bytes d;
  Append(d, kPreface);
  Append(d, Frame(4, 0, 0, Bytes(18, 0)));
  Append(d, Frame(8, 0, 0, Bytes{0, 0xef, 0, 1}));
  Append(d, Frame(1, 4, 1,
                  Hpack({{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                         {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"}, {":authority", "www.example.com"}})));
  for (auto _ : state) benchmark::DoNotOptimize(sniff::SniffHTTPVerdict(d));
}
BENCHMARK(SniffHTTP2);

constexpr size_t kInitial = 1200;

void QUICBareOpen(benchmark::State& state) {
  InitialSpec s;
  QBytes pkt = SealInitial(s, {0x01});
  auto k = sniff::quic::DeriveInitialKey(*sniff::quic::FindStructure(1), s.dcid);
  // An Initial to the 8-byte ID: 22 header bytes (4-byte packet number),
  // the rest payload and tag, opened with the header as additional data.
  const size_t hdr = 22;
  QBytes plain(kInitial - hdr - 16, 0);
  std::array<uint8_t, 12> nonce = k.iv;
  QBytes ct(plain.size() + 16);
  k.aead->Seal(ct, nonce, plain, std::span(pkt).first(hdr));
  QBytes out(plain.size());
  for (auto _ : state) benchmark::DoNotOptimize(k.aead->Open(out, nonce, ct, std::span(pkt).first(hdr)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInitial));
}
BENCHMARK(QUICBareOpen);

void QUICLaterInitial(benchmark::State& state) {
  auto sender = sniff::NewQUICPacketSender(nullptr, nullptr);
  InitialSpec s;
  // The first Initial derives the keys and starts a ClientHello that never
  // completes, so sniffing stays on for every later one.
  QBytes hello = BrowserLikeHello();
  (void)sniff::quic::ReadDatagram(*sender, SealInitial(s, CryptoFrame(0, std::span(hello).first(100))));
  s.packetNumber = 1;
  QBytes later = SealInitial(s, {0x01});  // PING and padding, like an ACK-bearing retransmission
  for (auto _ : state) {
    auto r = sniff::quic::ReadDatagram(*sender, later);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  if (sniff::quic::SniffingEnded(*sender)) state.SkipWithError("sniffing ended");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInitial));
}
BENCHMARK(QUICLaterInitial);

// ---- a TLS flow's first byte through the tunnel ----

async::Task<void> Echo(net::ConnPtr c) {
  std::array<uint8_t, 2048> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(net::ConstBytes(buf.data(), *n))) break;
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

async::Task<void> ToTunnel(tunnel::TunnelPtr t, net::ConnPtr c, netip::AddrPort echo) {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::TUNNEL;
  m->SrcIP = c->RemoteAddr().addr();
  m->SrcPort = c->RemoteAddr().port();
  m->DstIP = echo.addr();
  m->DstPort = echo.port();
  co_await t->HandleTCPConn(c, m);
}

async::Task<Result<double>> FirstByte(netip::AddrPort to, std::shared_ptr<const Bytes> hello) {
  auto t0 = Clock::now();
  auto c = co_await pipeline::DialFromClientIP(to);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  if (auto w = co_await conn->Write(*hello); !w) co_return Fail(w.error());
  std::array<uint8_t, 1> b{};
  auto r = co_await net::ReadFull(conn, b);
  auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  conn->Close();
  if (!r) co_return Fail(r.error());
  co_return us;
}

void HttpsFirstByte(benchmark::State& state) {
  const bool sniffing = state.range(0) != 0;
  log::SetOutput(log::DiscardWriter());
  async::Runtime clients{1}, front{2}, echo{1};
  std::shared_ptr<net::TcpListener> echoL = std::move(*net::TcpListener::Listen(echo.ExecutorAt(0), {netip::Addr::V4Loopback(), 0}));
  async::Spawn(echo.ExecutorAt(0), AcceptLoop(echoL, Echo));
  const auto echoAddr = echoL->Addr();
  std::shared_ptr<net::TcpListener> frontL = std::move(*net::TcpListener::Listen(front.ExecutorAt(0), {netip::Addr::V4Loopback(), 0}));
  frontL->SetConnExecutors([&front] { return front.NextExecutor(); });
  auto t = std::make_shared<tunnel::Tunnel>();
  t->SetStatus(tunnel::TunnelStatus::Running);
  auto rule = rules::ParseRuleLine("MATCH,DIRECT");
  t->UpdateRulesBlocking({rules::wrapper::NewRuleWrapper(*rule)}, {});
  tunnel::ProxyTable proxies;
  proxies["DIRECT"] = pipeline::NewDirect();
  t->UpdateProxiesBlocking(std::move(proxies));
  if (sniffing) {
    sniff::Config c;
    c.Enable = true;
    c.ParsePureIp = true;
    c.Sniffers[sniff::Kind::TLS] = {false, {{echoAddr.port(), echoAddr.port()}}};
    auto [d, err] = sniff::NewDispatcher(c);
    t->UpdateSnifferBlocking(d);
  }
  async::Spawn(front.ExecutorAt(0), AcceptLoop(frontL, [t, echoAddr](net::ConnPtr c) { return ToTunnel(t, std::move(c), echoAddr); }));

  auto hello = std::make_shared<const Bytes>(Records(BrowserLikeHello(), 16384));
  std::vector<double> us;
  for (auto _ : state) {
    auto f = asio::co_spawn(clients.ExecutorAt(0), FirstByte(frontL->Addr(), hello), asio::use_future);
    auto r = f.get();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    us.push_back(*r);
    state.SetIterationTime(*r / 1e6);
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  asio::post(front.ExecutorAt(0), [l = frontL] { l->Close(); });
  asio::post(echo.ExecutorAt(0), [l = echoL] { l->Close(); });
  std::this_thread::sleep_for(100ms);  // lets the accept loops and flows end before the runtimes stop
  clients.Stop();
  front.Stop();
  echo.Stop();
}
BENCHMARK(HttpsFirstByte)->ArgName("sniff")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
