#include "engine/transport/vmess/tls.h"

#include <utility>

#include "engine/common/net/context_guard.h"
#include "engine/component/ca/ca.h"
#include "engine/component/tls/tls.h"
#include "engine/component/tls/uclient.h"
#include "engine/transport/jls/jls.h"
#include "engine/transport/restls/restls.h"
#include "engine/transport/shadowtls/shadowtls.h"
#include "engine/transport/tlsmirror/client.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::vmess {

namespace {

// Runs a handshake while ctx is watched: a cancellation closes conn, which
// ends the handshake, and the context's error replaces the handshake's.
template <class H>
Task<Result<net::ConnPtr>> Guarded(Context ctx, net::ConnPtr conn, std::shared_ptr<H> tlsConn) {
  net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
  Result<void> r = co_await tlsConn->Handshake();
  guard(&r);
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(tlsConn));
}

Task<Result<net::ConnPtr>> GuardedEngine(Context ctx, net::ConnPtr conn, Task<Result<net::ConnPtr>> run) {
  net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
  Result<net::ConnPtr> r = co_await std::move(run);
  guard(&r);
  co_return r;
}

// The engine's own ShadowTLS client, when the caller plugs in no other.
// The engine's own JLS client.
Task<Result<net::ConnPtr>> OwnJLS(Context ctx, net::ConnPtr conn, jls::ClientConfig o) {
  auto c = std::make_shared<zarvo::jls::ClientConfig>();
  c->Config.User = {std::move(o.Config.Name), std::move(o.Config.Password)};
  c->ServerName = std::move(o.ServerName);
  c->ALPN = std::move(o.ALPN);
  c->ClientFingerprint = std::move(o.ClientFingerprint);
  auto run = zarvo::jls::NewClient(std::move(ctx), std::move(conn), std::move(c));
  co_return co_await std::move(run);
}

Task<Result<net::ConnPtr>> OwnShadowTLS(Context ctx, net::ConnPtr conn, shadowtls::ClientOption o) {
  zarvo::shadowtls::ShadowTLSOption opt;
  opt.Password = std::move(o.Password);
  opt.Host = std::move(o.Host);
  opt.Fingerprint = std::move(o.Fingerprint);
  opt.Certificate = std::move(o.Certificate);
  opt.PrivateKey = std::move(o.PrivateKey);
  opt.ClientFingerprint = std::move(o.ClientFingerprint);
  opt.SkipCertVerify = o.SkipCertVerify;
  opt.NameCertVerify = std::move(o.NameCertVerify);
  opt.Version = o.Version;
  opt.ALPN = std::move(o.ALPN);
  std::optional<zarvo::shadowtls::ShadowTLSOption> given = std::move(opt);
  co_return co_await zarvo::shadowtls::NewShadowTLS(std::move(ctx), std::move(conn), std::move(given));
}

// The engine's own TLS mirror client, when the caller plugs in no other.
Task<Result<net::ConnPtr>> OwnTLSMirror(Context ctx, net::ConnPtr conn, tlsmirror::ClientConfig c) {
  auto r = co_await zarvo::tlsmirror::Dial(std::move(ctx), std::move(conn), std::move(c));
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(*r));
}

// The Restls library's settings for one connection: a copy of the shared
// record with this connection's name, ALPN and certificate checks.
Result<restls::Config> RestlsFor(const TLSConfig& cfg) {
  restls::Config c = cfg.Restls->Clone();
  c.ServerName = cfg.Host;
  c.NextProtos = cfg.NextProtos.value_or(std::vector<std::string>{});
  c.InsecureSkipVerify = cfg.SkipCertVerify;
  if (!cfg.FingerPrint.empty()) {
    if (auto r = zarvo::restls::SetFingerprint(c, cfg.FingerPrint, cfg.NameCertVerify); !r)
      return Fail(r.error());
  } else if (!cfg.NameCertVerify.empty()) {
    c.InsecureSkipVerify = true;
    zarvo::restls::SetNameCertVerify(c, ca::NewNameCertVerifier(c.RootCAs, cfg.NameCertVerify, c.Time));
  }
  return c;
}

// The engine's own Restls client, when the caller plugs in no other.
Task<Result<net::ConnPtr>> OwnRestls(Context ctx, net::ConnPtr conn, restls::Config c) {
  auto cfg = std::make_shared<const restls::Config>(std::move(c));
  auto r = co_await zarvo::restls::NewRestls(std::move(ctx), std::move(conn), std::move(cfg));
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(*r));
}

Task<Result<net::ConnPtr>> StandardTLS(Context ctx, net::ConnPtr conn, TLSConfig cfg) {
  auto std_cfg = ToStdConfig(cfg);
  if (!std_cfg) co_return Fail(std_cfg.error());
  auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);

  if (found && cfg.Reality) {
    // Only the server name counts here; the certificate settings were
    // checked above all the same.
    std::string name = (*std_cfg)->ServerName;
    tls::RealityConfig reality = *cfg.Reality;
    net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
    auto r = co_await tls::GetRealityConn(ctx, conn, std::move(name), std::move(reality), std::move(id));
    guard(&r);
    if (!r) co_return Fail(r.error());
    co_return net::ConnPtr(std::move(*r));
  }
  if (found) {
    tls::UConfigPtr u = tls::UConfig(**std_cfg);
    auto e = co_await ech::Config::ClientHandleUTLS(cfg.ECH, ctx, u);
    if (!e) co_return Fail(e.error());
    tls::UConnPtr uconn = tls::UClient(conn, *u, id);
    co_return co_await Guarded(ctx, conn, std::move(uconn));
  }
  if (cfg.Reality) co_return Fail(ErrRealityNeedsFingerprint());

  auto e = co_await ech::Config::ClientHandle(cfg.ECH, ctx, *std_cfg);
  if (!e) co_return Fail(e.error());
  if (!(*std_cfg)->EncryptedClientHelloConfigList.empty()) {
    // OpenSSL offers no ECH: the own engine's plain client does, with its
    // default ClientHello.
    tls::UConfigPtr u = tls::UConfig(**std_cfg);
    tls::UConnPtr uconn = tls::Client(conn, *u);
    co_return co_await Guarded(ctx, conn, std::move(uconn));
  }
  auto client = ssl::Client(conn, *std_cfg);
  if (!client) co_return Fail(client.error());
  co_return co_await Guarded(ctx, conn, std::move(*client));
}

}  // namespace

const std::vector<std::string>& DefaultShadowTLSALPN() {
  static const std::vector<std::string> alpn{"h2", "http/1.1"};
  return alpn;
}

const Error& ErrRealityNeedsFingerprint() {
  static const Error e("REALITY runs only with a browser ClientHello: set `client-fingerprint`");
  return e;
}

Result<ssl::ConfigPtr> ToStdConfig(const TLSConfig& cfg) {
  auto c = std::make_shared<ssl::Config>();
  c->ServerName = cfg.Host;
  c->InsecureSkipVerify = cfg.SkipCertVerify;
  if (cfg.NextProtos) c->NextProtos = *cfg.NextProtos;
  ca::Option opt;
  opt.TLSConfig = c;
  opt.Fingerprint = cfg.FingerPrint;
  opt.NameCertVerify = cfg.NameCertVerify;
  opt.ZeroTrust = false;
  opt.Certificate = cfg.Certificate;
  opt.PrivateKey = cfg.PrivateKey;
  return ca::GetTLSConfig(std::move(opt));
}

Task<Result<net::ConnPtr>> StreamTLSConn(Context ctx, net::ConnPtr conn, TLSConfig cfg,
                                         CamouflageEngines engines) {
  if (cfg.ShadowTLS) {
    shadowtls::ClientOption o;
    o.Password = cfg.ShadowTLS->Password;
    o.Host = cfg.Host;
    o.Fingerprint = cfg.FingerPrint;
    o.Certificate = cfg.Certificate;
    o.PrivateKey = cfg.PrivateKey;
    o.ClientFingerprint = cfg.ClientFingerprint;
    o.SkipCertVerify = cfg.SkipCertVerify;
    o.NameCertVerify = cfg.NameCertVerify;
    o.Version = cfg.ShadowTLS->Version;
    o.ALPN = cfg.NextProtos ? *cfg.NextProtos : DefaultShadowTLSALPN();
    auto run = engines.NewShadowTLS ? engines.NewShadowTLS(ctx, conn, std::move(o))
                                    : OwnShadowTLS(ctx, conn, std::move(o));
    co_return co_await GuardedEngine(ctx, conn, std::move(run));
  }
  if (cfg.Restls) {
    auto c = RestlsFor(cfg);
    if (!c) co_return Fail(c.error());
    auto run =
        engines.NewRestls ? engines.NewRestls(ctx, conn, std::move(*c)) : OwnRestls(ctx, conn, std::move(*c));
    co_return co_await GuardedEngine(ctx, conn, std::move(run));
  }
  if (cfg.JLS) {
    jls::ClientConfig c;
    c.Config = cfg.JLS->User;
    c.ServerName = cfg.Host;
    c.ALPN = cfg.NextProtos;
    c.ClientFingerprint = cfg.ClientFingerprint;
    auto run = engines.NewJLSClient ? engines.NewJLSClient(ctx, conn, std::move(c))
                                    : OwnJLS(ctx, conn, std::move(c));
    co_return co_await GuardedEngine(ctx, conn, std::move(run));
  }
  if (cfg.TLSMirror) {
    tlsmirror::ClientConfig c;
    c.Config = *cfg.TLSMirror;
    c.ServerName = cfg.Host;
    c.SkipCertVerify = cfg.SkipCertVerify;
    c.NameCertVerify = cfg.NameCertVerify;
    c.ALPN = cfg.NextProtos.value_or(std::vector<std::string>{});
    c.Fingerprint = cfg.FingerPrint;
    c.Certificate = cfg.Certificate;
    c.PrivateKey = cfg.PrivateKey;
    c.ClientFingerprint = cfg.ClientFingerprint;
    c.ForwardAddressHint = cfg.Host;
    c.ECH = cfg.ECH;
    c.EnrollmentDialer = cfg.TLSMirrorDialer;
    auto run = engines.DialTLSMirror ? engines.DialTLSMirror(ctx, conn, std::move(c))
                                     : OwnTLSMirror(ctx, conn, std::move(c));
    co_return co_await GuardedEngine(ctx, conn, std::move(run));
  }
  co_return co_await StandardTLS(std::move(ctx), std::move(conn), std::move(cfg));
}

}  // namespace zarvo::vmess
