#include "engine/listener/shell/shell.h"

#include "engine/adapter/inbound/listen.h"
#include "engine/common/async/timeout.h"
#include "engine/component/ca/ca.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::shell {

struct TlsSetup {
  ssl::ConfigPtr config;
};

namespace {
std::atomic<int64_t> handshakeLimitMs{std::chrono::milliseconds(kHandshakeLimit).count()};
}

void SetHandshakeLimitForTesting(std::chrono::milliseconds limit) { handshakeLimitMs.store(limit.count()); }

void ArmHandshakeLimit(net::Conn& c) {
  (void)c.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(handshakeLimitMs.load()));
}
void LiftHandshakeLimit(net::Conn& c) { (void)c.SetDeadline(std::nullopt); }

Result<std::shared_ptr<TlsSetup>> PrepareTls(const lconfig::AuthServer& cfg) {
  auto conf = std::make_shared<ssl::Config>();
  conf->Time = [] { return ntp::Now(); };
  ca::KeyPairLoader loader;
  if (!cfg.Certificate.empty() && !cfg.PrivateKey.empty()) {
    auto l = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!l) return Fail(l.error());
    loader = *l;
    // Asked at every handshake, so a reloaded file pair serves new
    // handshakes at once.
    conf->GetCertificate = [loader](const ssl::ClientHelloInfo&) -> Result<ssl::CertificatePtr> { return loader(); };
  }
  const auto& t = cfg.ClientAuthType;
  if (t == "request") {
    conf->ClientAuth = ssl::ClientAuthType::RequestClientCert;
  } else if (t == "require-any") {
    conf->ClientAuth = ssl::ClientAuthType::RequireAnyClientCert;
  } else if (t == "verify-if-given") {
    conf->ClientAuth = ssl::ClientAuthType::VerifyClientCertIfGiven;
  } else if (t == "require-and-verify") {
    conf->ClientAuth = ssl::ClientAuthType::RequireAndVerifyClientCert;
  } else if (!cfg.ClientAuthCert.empty()) {
    conf->ClientAuth = ssl::ClientAuthType::RequireAndVerifyClientCert;
  }
  if (conf->ClientAuth == ssl::ClientAuthType::VerifyClientCertIfGiven ||
      conf->ClientAuth == ssl::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return Fail(pool.error());
    conf->ClientCAs = *pool;
  }
  if (!cfg.Reality.PrivateKey.empty()) {
    if (loader) return Fail(Error("certificate is unavailable in reality"));
    if (conf->ClientAuth != ssl::ClientAuthType::NoClientCert)
      return Fail(Error("client-auth is unavailable in reality"));
    return Fail(Error("unsupported: a REALITY server is not available in this build"));
  }
  if (!loader) return std::shared_ptr<TlsSetup>();
  if (!cfg.EchKey.empty()) return Fail(Error("unsupported: ECH keys are not available for inbound TLS in this build"));
  auto s = std::make_shared<TlsSetup>();
  s->config = std::move(conf);
  return s;
}

struct Listener::State {
  std::shared_ptr<net::Listener> socket;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  lconfig::AuthServer cfg;
  Handler handler;
  std::shared_ptr<TlsSetup> tls;
  bool isDefault = false;
  std::atomic<bool> closed{false};
};

namespace {

Task<void> Serve(std::shared_ptr<Listener::State> st, net::ConnPtr conn, lconfig::AuthStorePtr store) {
  inbound::ApplyAcceptedKeepAlive(*conn);
  ArmHandshakeLimit(*conn);
  if (st->tls) {
    auto tc = ssl::Server(conn, st->tls->config);
    if (!tc) {
      conn->Close();
      co_return;
    }
    conn = *tc;
  }
  auto handler = st->handler;
  co_await handler(conn, st->tunnel, store, st->additions);
}

Task<void> AcceptLoop(std::shared_ptr<Listener::State> st) {
  inbound::LoopBackoff backoff("accept " + st->socket->Addr().ToString());
  for (;;) {
    auto c = co_await st->socket->Accept();
    if (!c) {
      if (st->closed.load()) co_return;
      co_await inbound::Pause(backoff.Failed(c.error()));
      continue;
    }
    backoff.Succeeded();
    auto conn = *c;
    auto store = st->cfg.AuthStore ? st->cfg.AuthStore : lconfig::DefaultAuthStore();
    if (st->isDefault || store == lconfig::DefaultAuthStore()) {
      auto peer = constant::NetAddr(conn->RemoteAddr());
      if (!inbound::IsRemoteAddrDisAllowed(peer)) {
        conn->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(peer)) store = lconfig::NilAuthStore();
    }
    async::Spawn(conn->GetExecutor(), Serve(st, conn, store));
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(std::shared_ptr<constant::InboundListenConfig> lc,
                                                constant::TunnelPtr tunnel, inbound::Additions additions,
                                                lconfig::AuthServer cfg, std::string defaultName, Handler handler) {
  auto st = std::make_shared<State>();
  if (additions.empty()) {
    st->isDefault = true;
    additions = {inbound::WithInName(std::move(defaultName)), inbound::WithSpecialRules("")};
  }
  if (!lc) lc = std::make_shared<inbound::ListenConfig>();
  // Settings first: a server that cannot start opens nothing.
  auto tls = PrepareTls(cfg);
  if (!tls) return Fail(tls.error());
  Result<std::shared_ptr<net::Listener>> sock;
  if (auto* own = dynamic_cast<inbound::ListenConfig*>(lc.get())) {
    sock = own->ListenNow("tcp", cfg.Listen);
  } else {
    sock = WaitFor(lc->Listen(async::Context::Background(), "tcp", cfg.Listen));
  }
  if (!sock) return Fail(sock.error());
  st->socket = *sock;
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->cfg = std::move(cfg);
  st->handler = std::move(handler);
  st->tls = *tls;
  std::shared_ptr<Listener> l(new Listener());
  l->st_ = st;
  l->addr_ = st->cfg.Listen;
  async::Spawn(async::Runtime::Default().NextExecutor(), AcceptLoop(st));
  return l;
}

lconfig::AuthServer DefaultServer(std::string addr) {
  lconfig::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::move(addr);
  cfg.AuthStore = lconfig::DefaultAuthStore();
  return cfg;
}

Listener::~Listener() = default;

netip::AddrPort Listener::Addr() const { return st_->socket->Addr(); }
std::string Listener::Address() const { return Addr().ToString(); }

Result<void> Listener::Close() {
  st_->closed.store(true);
  st_->socket->Close();
  return {};
}

}  // namespace zarvo::shell
