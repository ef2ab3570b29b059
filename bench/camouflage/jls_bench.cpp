// Handshakes per second of our JLS server (our JLS client on the engine's
// own hello) beside plain TLS 1.3 on the engine's TLS server with a
// certificate of the same key type (P-256) and the same client hello, 4
// clients in parallel on one runtime that also runs the server. One
// iteration is 64 handshakes; each client closes once its handshake is
// through and the server reads until that close. No client is relayed: the
// fallback site is never dialled.
#include "bench/camouflage/handshakes.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/component/ca/ca.h"
#include "engine/component/tls/uclient.h"
#include "engine/transport/jls/jls.h"
#include "lib/tls/tlsengine/conn.h"

namespace {

using namespace zarvo;

using bench::DrainAndClose;
using bench::kName;
using bench::kPerClient;
using bench::RunBatches;

async::Task<void> JLSServe(net::ConnPtr raw, jls::ServerConfigPtr cfg) {
  auto hs = jls::Server(async::Context::Background(), raw, std::move(cfg));
  auto c = co_await std::move(hs);
  if (!c) {
    raw->Close();
    co_return;
  }
  auto drain = DrainAndClose(*c);
  co_await std::move(drain);
}

async::Task<void> PlainServe(net::ConnPtr raw, tlsengine::ServerCertificatePtr cert) {
  tlsengine::ServerConfig cfg;
  cfg.certificates = {cert};
  cfg.alpn = jls::DefaultALPN();
  auto tls = tlsengine::TlsConn::Server(raw, std::move(cfg));
  if (auto h = co_await tls->Handshake(); !h) {
    tls->Close();
    co_return;
  }
  auto drain = DrainAndClose(tls);
  co_await std::move(drain);
}

template <class Serve>
async::Task<void> Accept(std::shared_ptr<net::Listener> l, Serve serve) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), serve(*c));
  }
}

async::Task<bool> JLSClient(uint16_t port, std::shared_ptr<const jls::ClientConfig> cfg, int n) {
  for (int i = 0; i < n; ++i) {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return false;
    net::ConnPtr raw = *tcp;
    auto op = jls::NewClient(async::Context::Background(), raw, cfg);
    auto c = co_await std::move(op);
    if (!c) {
      fprintf(stderr, "%s\n", c.error().Text().c_str());
      raw->Close();
      co_return false;
    }
    (*c)->Close();
  }
  co_return true;
}

// The hello the JLS client sends without a preset: the engine's own,
// with the same ALPN and no session offered.
tlsengine::Config PlainSettings() {
  tlsengine::Config ec = tls::detail::EngineConfig(bench::PlainClientSettings(), tls::ClientHelloID{});
  ec.alpn = jls::DefaultALPN();
  ec.session_cache = nullptr;
  return ec;
}

jls::DialFunc NoDial() {
  return [](async::Context, std::string, std::string) -> async::Task<Result<net::ConnPtr>> {
    co_return Fail(Error("the bench has no fallback site"));
  };
}

void BM_JLSHandshake(benchmark::State& state) {
  async::Runtime rt(4);
  auto cfg = jls::NewServerConfig(kName, "127.0.0.1:9", {{"u", "bench-pass"}}, 0, NoDial(), std::nullopt);
  auto client = jls::NewClientConfig(kName, "u", "bench-pass", std::nullopt);
  auto sock = net::TcpListener::Listen(rt.NextExecutor(), {netip::Addr::V4Loopback(), 0});
  if (!cfg || !client || !sock) return state.SkipWithError("set-up failed");
  const uint16_t port = (*sock)->Addr().port();
  std::shared_ptr<net::Listener> l(std::move(*sock));
  async::Spawn(rt.NextExecutor(),
               Accept(l, [cfg = *cfg](net::ConnPtr c) { return JLSServe(std::move(c), cfg); }));
  auto cc = std::make_shared<const jls::ClientConfig>(std::move(*client));
  RunBatches(state, rt, [&] { return JLSClient(port, cc, kPerClient); });
  l->Close();
}

void BM_PlainTLS13P256Handshake(benchmark::State& state) {
  async::Runtime rt(4);
  auto pair = ca::NewRandomTLSKeyPair("p256");
  auto sock = net::TcpListener::Listen(rt.NextExecutor(), {netip::Addr::V4Loopback(), 0});
  if (!pair || !sock) return state.SkipWithError("set-up failed");
  auto cert = tlsengine::ServerCertificate::FromPEM(pair->Certificate, pair->PrivateKey);
  if (!cert) return state.SkipWithError("certificate failed");
  const uint16_t port = (*sock)->Addr().port();
  std::shared_ptr<net::Listener> l(std::move(*sock));
  async::Spawn(rt.NextExecutor(),
               Accept(l, [cert = *cert](net::ConnPtr c) { return PlainServe(std::move(c), cert); }));
  RunBatches(state, rt, [&] { return bench::PlainClient(port, kPerClient, &PlainSettings); });
  l->Close();
}

BENCHMARK(BM_JLSHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTLS13P256Handshake)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
