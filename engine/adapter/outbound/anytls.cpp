#include "engine/adapter/outbound/anytls.h"

#include "engine/common/net/packet/packet.h"
#include "engine/transport/anytls/client.h"
#include "lib/uot/uot.h"

namespace zarvo::outbound {

const structure::RecordInfo& AnyTLSOption::Fields() {
  using S = AnyTLSOption;
  static const structure::RecordInfo info(
      "AnyTLSOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::ShadowTLSOpts>("ShadowTLSOpts", R"(proxy:"shadow-tls-opts,omitempty")"),
          structure::Field<&S::RestlsOpts>("RestlsOpts", R"(proxy:"restls-opts,omitempty")"),
          structure::Field<&S::JLSOpts>("JLSOpts", R"(proxy:"jls-opts,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                  R"(proxy:"client-fingerprint,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::ClientMetadata>("ClientMetadata", R"(proxy:"client-metadata,omitempty")"),
          structure::Field<&S::IdleSessionCheckInterval>("IdleSessionCheckInterval",
                                                         R"(proxy:"idle-session-check-interval,omitempty")"),
          structure::Field<&S::IdleSessionTimeout>("IdleSessionTimeout",
                                                   R"(proxy:"idle-session-timeout,omitempty")"),
          structure::Field<&S::MinIdleSession>("MinIdleSession", R"(proxy:"min-idle-session,omitempty")"),
          structure::Field<&S::DisableReuse>("DisableReuse", R"(proxy:"disable-reuse,omitempty")"),
      });
  return info;
}

namespace {

Task<Result<net::ConnPtr>> AnyTLSDialServer(constant::DialerPtr d, std::string addr, Context ctx) {
  std::string network = "tcp";
  auto c = co_await d->DialContext(std::move(ctx), std::move(network), std::move(addr));
  co_return c;
}

Task<Result<net::ConnPtr>> AnyTLSHandshake(std::shared_ptr<const vmess::TLSConfig> tls, Context ctx,
                                           net::ConnPtr c) {
  auto secured = co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), *tls);
  co_return secured;
}

}  // namespace

AnyTLS::AnyTLS(const BaseOption& base, AnyTLSOption option) : Base(base), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

AnyTLS::~AnyTLS() {
  if (client_) (void)client_->Close();
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  AnyTLSOption o = option;
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));

  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::AnyTLS, o.UDP, o.Basic);
  auto t = std::make_shared<AnyTLS>(b, o);

  const std::string host = o.SNI.empty() ? o.Server : o.SNI;
  SecurityOptions so;
  so.ECH = &o.ECHOpts;
  so.ShadowTLS = &o.ShadowTLSOpts;
  so.Restls = &o.RestlsOpts;
  so.JLS = &o.JLSOpts;
  so.ServerName = o.SNI;
  so.ClientFingerprint = o.ClientFingerprint;
  auto sec = ParseSecurityOptions(so);
  if (!sec) return Fail(sec.error());
  if (auto mode = SecurityMode(*sec, false, false); !mode) return Fail(mode.error());

  vmess::TLSConfig tls;
  tls.Host = host;
  tls.SkipCertVerify = o.SkipCertVerify;
  tls.NameCertVerify = o.NameCertVerify;
  tls.NextProtos = o.ALPN;
  tls.FingerPrint = o.Fingerprint;
  tls.Certificate = o.Certificate;
  tls.PrivateKey = o.PrivateKey;
  tls.ClientFingerprint = o.ClientFingerprint;
  tls.ECH = sec->ECH;
  tls.ShadowTLS = sec->ShadowTLS;
  tls.Restls = sec->Restls;
  tls.JLS = sec->JLS;
  t->tls_ = tls;

  anytls::ClientConfig cc;
  cc.Password = o.Password;
  cc.Pool.ClientMetadata = o.ClientMetadata;
  cc.Pool.IdleSessionCheckInterval = std::chrono::seconds(o.IdleSessionCheckInterval);
  cc.Pool.IdleSessionTimeout = std::chrono::seconds(o.IdleSessionTimeout);
  cc.Pool.MinIdleSession = o.MinIdleSession;
  cc.Pool.DisableReuse = o.DisableReuse;
  constant::DialerPtr d = t->dialer_;
  cc.Dial = [d, addr](Context ctx) { return AnyTLSDialServer(d, addr, std::move(ctx)); };
  auto shared = std::make_shared<const vmess::TLSConfig>(std::move(tls));
  cc.Handshake = [shared](Context ctx, net::ConnPtr c) {
    return AnyTLSHandshake(shared, std::move(ctx), std::move(c));
  };
  t->client_ = std::make_shared<anytls::Client>(std::move(cc));
  return t;
}

Result<void> AnyTLS::Close() {
  if (client_) return client_->Close();
  return {};
}

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(Context ctx, MetadataPtr metadata) {
  auto dst = netip::Destination::FromHost(metadata->String(), metadata->DstPort);
  auto c = co_await client_->CreateProxy(std::move(ctx), std::move(dst));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto sentinel = *uot::Sentinel(uot::kVersion2);
  auto c = co_await client_->CreateProxy(std::move(ctx), std::move(sentinel));
  if (!c) co_return Fail(c.error());
  netip::Destination to(metadata->AddrPort());
  if (auto u = metadata->UDPAddr()) to = netip::Destination(*u);
  auto pc = uot::NewClientConn(std::move(*c), uot::kVersion2, to);
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), *this, std::move(self));
}

}  // namespace zarvo::outbound
