// Handshakes per second of our REALITY server (our REALITY client, the
// Chrome hello) beside plain TLS 1.3 on the engine's TLS server with a
// certificate of the same key type (Ed25519) and the same client hello,
// 4 clients in parallel on one runtime that also runs the server. One
// iteration is 64 handshakes; each client closes once its handshake is
// through and the server reads until that close.
#include "bench/camouflage/handshakes.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/component/tls/reality.h"
#include "engine/component/tls/uclient.h"
#include "engine/listener/reality/proof.h"
#include "engine/listener/reality/reality.h"
#include "lib/crypto/x25519.h"
#include "lib/tls/tlsengine/conn.h"

namespace {

using namespace zarvo;

using bench::DrainAndClose;
using bench::kName;
using bench::kPerClient;
using bench::RunBatches;

async::Task<void> PlainServe(net::ConnPtr raw, tlsengine::ServerCertificatePtr cert) {
  tlsengine::ServerConfig cfg;
  cfg.certificates = {cert};
  cfg.extra_signature_schemes = {0x0807};
  auto tls = tlsengine::TlsConn::Server(raw, std::move(cfg));
  if (auto h = co_await tls->Handshake(); !h) {
    tls->Close();
    co_return;
  }
  auto drain = DrainAndClose(tls);
  co_await std::move(drain);
}

async::Task<void> AcceptPlain(std::shared_ptr<net::Listener> l, tlsengine::ServerCertificatePtr cert) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), PlainServe(*c, cert));
  }
}

async::Task<void> AcceptReality(std::shared_ptr<net::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), DrainAndClose(*c));
  }
}

async::Task<bool> RealityClient(uint16_t port, tls::RealityConfig cfg, int n) {
  for (int i = 0; i < n; ++i) {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return false;
    tls::ClientHelloID id{"Chrome", "133"};
    std::string name = kName;
    auto op = tls::GetRealityConn(async::Context::Background(), *tcp, name, cfg, id);
    auto c = co_await std::move(op);
    if (!c) co_return false;
    (*c)->Close();
  }
  co_return true;
}

// The same hello and settings as the REALITY client, Ed25519 included.
tlsengine::Config PlainSettings() {
  tlsengine::Config ec = tls::detail::EngineConfig(bench::PlainClientSettings(), {"Chrome", "133"});
  ec.extra_signature_schemes = {0x0807};
  return ec;
}

void BM_RealityHandshake(benchmark::State& state) {
  async::Runtime rt(4);
  auto priv = crypto::X25519NewPrivateKey();
  lconfig::RealityConfig rc;
  rc.PrivateKey = text::RawURLEncoding.EncodeToString(priv);
  rc.ShortID = {""};
  rc.ServerNames = {kName};
  auto cfg = reality::Build(rc, {});
  auto sock = net::TcpListener::Listen(rt.NextExecutor(), {netip::Addr::V4Loopback(), 0});
  if (!cfg || !sock) return state.SkipWithError("set-up failed");
  const uint16_t port = (*sock)->Addr().port();
  auto l = reality::Builder::FromConfig(*cfg).NewListener(std::shared_ptr<net::Listener>(std::move(*sock)));
  async::Spawn(rt.NextExecutor(), AcceptReality(l));
  tls::RealityConfig client;
  client.PublicKey = crypto::X25519PublicKey(priv);
  RunBatches(state, rt, [&] { return RealityClient(port, client, kPerClient); });
  l->Close();
}

void BM_PlainTLS13Ed25519Handshake(benchmark::State& state) {
  async::Runtime rt(4);
  auto key = reality::NewProofKey();
  auto sock = net::TcpListener::Listen(rt.NextExecutor(), {netip::Addr::V4Loopback(), 0});
  if (!key || !sock) return state.SkipWithError("set-up failed");
  std::array<uint8_t, 32> zero{};
  auto cert = reality::ProofCertificate(**key, zero);
  if (!cert) return state.SkipWithError("certificate failed");
  const uint16_t port = (*sock)->Addr().port();
  std::shared_ptr<net::Listener> l(std::move(*sock));
  async::Spawn(rt.NextExecutor(), AcceptPlain(l, *cert));
  RunBatches(state, rt, [&] { return bench::PlainClient(port, kPerClient, &PlainSettings); });
  l->Close();
}

BENCHMARK(BM_RealityHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTLS13Ed25519Handshake)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
