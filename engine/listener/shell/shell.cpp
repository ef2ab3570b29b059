/*
 * Turns a server record into a running local proxy listener and serves each connection it accepts.
 * NewProxy builds the TLS setup, opens the socket, and hands Listener::Start a handler bound to
 * one shared, read-only Proxy. Serve then runs per connection: peer filter, choice of user store,
 * handshake limit, optional TLS, and last the protocol's handler. The handshake limit is one
 * process-wide value.
 */
#include "engine/listener/shell/shell.h"

#include <atomic>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/async/timeout.h"
#include "engine/component/ca/ca.h"
#include "engine/component/ech/ech.h"
#include "engine/listener/reality/reality.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::shell {

// PrepareTls fills exactly one of the two members. A server without TLS gets a null TlsSetup
// pointer, not an empty struct.
struct TlsSetup {
  ssl::ConfigPtr config;
  std::optional<reality::Builder> reality;  // instead of config
};

namespace {
// Atomic because a test may change it while connections are being armed on other threads. It
// starts at 60000 ms.
std::atomic<int64_t> handshakeLimitMs{std::chrono::milliseconds(kHandshakeLimit).count()};
}

void SetHandshakeLimitForTesting(std::chrono::milliseconds limit) { handshakeLimitMs.store(limit.count()); }

// Sets one absolute deadline, so traffic does not extend it. A changed limit affects only
// connections armed afterwards.
void ArmHandshakeLimit(net::Conn& c) {
  (void)c.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(handshakeLimitMs.load()));
}
void LiftHandshakeLimit(net::Conn& c) { (void)c.SetDeadline(std::nullopt); }

Result<std::shared_ptr<TlsSetup>> PrepareTls(const lconfig::AuthServer& cfg, constant::TunnelPtr tunnel) {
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
    if (auto e = ech::LoadECHKey(cfg.EchKey, *conf); !e) return Fail(e.error());
  }
  // An explicit type wins over the presence of ClientAuthCert: "request" with authorities set
  // still only requests. With the type left empty, setting ClientAuthCert alone means require and
  // verify.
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
  // Only the verifying modes load the authorities. Under "request" or "require-any",
  // ClientAuthCert is never read, so a bad value there raises no error.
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
    auto b = reality::Builder::Build(cfg.Reality, std::move(tunnel));
    if (!b) return Fail(b.error());
    auto s = std::make_shared<TlsSetup>();
    s->reality = std::move(*b);
    return s;
  }
  // Success with a null pointer means plain TCP, so callers test the Result first and the pointer
  // second. Any client-auth settings gathered above are dropped with conf.
  if (!loader) return std::shared_ptr<TlsSetup>();
  auto s = std::make_shared<TlsSetup>();
  s->config = std::move(conf);
  return s;
}

namespace {

// What every connection of one proxy listener shares.
struct Proxy {
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  lconfig::AuthServer cfg;
  ProxyHandler handler;
  std::shared_ptr<TlsSetup> tls;
  bool isDefault = false;
};

// px and conn are taken by value, so the coroutine frame keeps the shared settings alive until the
// connection's handler finishes, even after the listener is gone.
Task<void> Serve(std::shared_ptr<const Proxy> px, net::ConnPtr conn) {
  auto store = px->cfg.AuthStore ? px->cfg.AuthStore : lconfig::DefaultAuthStore();
  // A named listener is filtered too when it ends up on the default store, for example with a null
  // AuthStore. One with its own store, or NilAuthStore, skips both checks.
  if (px->isDefault || store == lconfig::DefaultAuthStore()) {
    auto peer = constant::NetAddr(conn->RemoteAddr());
    // A false result refuses the peer, before any TLS work is done.
    if (!inbound::IsRemoteAddrDisAllowed(peer)) {
      conn->Close();
      co_return;
    }
    if (inbound::SkipAuthRemoteAddr(peer)) store = lconfig::NilAuthStore();
  }
  inbound::ApplyAcceptedKeepAlive(*conn);
  // Armed before the TLS wrap, so time spent in the TLS handshake counts against the limit. Serve
  // never lifts it; that is left to the handler.
  ArmHandshakeLimit(*conn);
  // With REALITY config is null, because that layer already sits in the listening socket, and conn
  // goes to the handler as accepted.
  if (px->tls && px->tls->config) {
    auto tc = ssl::Server(conn, px->tls->config);
    if (!tc) {
      conn->Close();
      co_return;
    }
    conn = *tc;
  }
  auto handler = px->handler;
  co_await handler(conn, px->tunnel, store, px->additions);
}

}  // namespace

Result<ListenerPtr> NewProxy(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                             inbound::Additions additions, lconfig::AuthServer cfg, std::string defaultName,
                             ProxyHandler handler) {
  auto px = std::make_shared<Proxy>();
  if (additions.empty()) {
    px->isDefault = true;
    additions = {inbound::WithInName(std::move(defaultName)), inbound::WithSpecialRules("")};
  }
  // Settings first: a server that cannot start opens nothing.
  auto tls = PrepareTls(cfg, tunnel);
  if (!tls) return Fail(tls.error());
  // Only the shell accepts on a plain proxy's socket, so it may be a group
  // (a REALITY layer accepts on it itself).
  const bool spread = !(*tls && (*tls)->reality);
  auto sock = Listen(std::move(lc), cfg.Listen, spread);
  if (!sock) return Fail(sock.error());
  std::shared_ptr<net::Listener> socket = std::move(*sock);
  if (*tls && (*tls)->reality) socket = (*tls)->reality->NewListener(std::move(socket));
  // The moves wait until here because PrepareTls and Listen above still read tunnel and cfg.
  px->tunnel = std::move(tunnel);
  px->additions = std::move(additions);
  px->cfg = std::move(cfg);
  px->handler = std::move(handler);
  px->tls = *tls;
  // Copied out first, since px is moved into the handler in the call below.
  auto raw = px->cfg.Listen;
  return Listener::Start({.socket = std::move(socket),
                          .handle = BindHandler(&Serve, std::move(px)),
                          .rawAddress = std::move(raw)});
}

lconfig::AuthServer DefaultServer(std::string addr) {
  lconfig::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::move(addr);
  cfg.AuthStore = lconfig::DefaultAuthStore();
  return cfg;
}

}  // namespace zarvo::shell
