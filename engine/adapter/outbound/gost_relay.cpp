/*
 * Joins the outbound interface to the relay dialer. The constructor wraps the outbound's own
 * dialer in a callback, so connections the relay dialer opens through it follow this outbound's
 * dial options. DialContext and ListenPacketContext then hand over the target, put the server
 * address in front of dial errors and wrap the result for this outbound. Invalid server settings
 * are refused in NewGostRelay, before an object exists.
 */
#include "engine/adapter/outbound/gost_relay.h"

#include "engine/common/text/format.h"

namespace zarvo::outbound {

const structure::RecordInfo& GostRelayOption::Fields() {
  using S = GostRelayOption;
  static const structure::RecordInfo info(
      "GostRelayOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Forward>("Forward", R"(proxy:"forward,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          structure::Field<&S::Mux>("Mux", R"(proxy:"mux,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::Username>("Username", R"(proxy:"username,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                  R"(proxy:"client-fingerprint,omitempty")"),
      });
  return info;
}

namespace {

// Name, UDP and Basic stay behind, since the base options and the plain dialer use them. A new
// protocol option has to be copied here as well as listed in Fields, or it is decoded and never
// reaches the relay dialer.
gost::RelayOption ToRelayOption(const GostRelayOption& o) {
  gost::RelayOption r;
  r.Server = o.Server;
  r.Port = o.Port;
  r.Forward = o.Forward;
  r.TLS = o.TLS;
  r.Mux = o.Mux;
  r.SNI = o.SNI;
  r.Username = o.Username;
  r.Password = o.Password;
  r.SkipCertVerify = o.SkipCertVerify;
  r.NameCertVerify = o.NameCertVerify;
  r.Fingerprint = o.Fingerprint;
  r.Certificate = o.Certificate;
  r.PrivateKey = o.PrivateKey;
  r.ClientFingerprint = o.ClientFingerprint;
  return r;
}

// A named coroutine with by-value parameters keeps the dialer and both strings in its own frame. A
// coroutine lambda would leave its captures in the closure, which must then outlive the dial.
Task<Result<net::ConnPtr>> DialPlain(constant::DialerPtr d, async::Context ctx, std::string network,
                                     std::string address) {
  co_return co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
}

}  // namespace

GostRelay::GostRelay(const BaseOption& base, GostRelayOption option)
    : Base(base), option_(std::move(option)) {
  // The parameter has been moved from by now, so the body reads only option_.
  constant::DialerPtr plain = option_.Basic.NewDialer(DialOptions());
  gost::BaseDial dial = [plain](async::Context ctx, std::string network, std::string address) {
    return DialPlain(plain, std::move(ctx), std::move(network), std::move(address));
  };
  relay_ = std::make_shared<const gost::RelayDialer>(std::move(dial), ToRelayOption(option_));
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option) {
  // Works on a copy because the record is moved into the outbound at the end.
  GostRelayOption o = option;
  // Port 0, the value of an option left out, is refused, as is 65536; 1 and 65535 pass.
  if (o.Server.empty() || o.Port < 1 || o.Port > 65535)
    return Fail(text::Errorf("gost-relay %s requires a valid server and port", o.Name));
  // Must be built before o is moved below, as it reads the name, server and port from it.
  const BaseOption b = NewBaseOption(o.Name, netip::JoinHostPort(o.Server, std::to_string(o.Port)),
                                     constant::AdapterType::GostRelay, o.UDP, o.Basic);
  return std::make_shared<GostRelay>(b, std::move(o));
}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.SMUX = option_.Mux;
  return info;
}

Task<Result<constant::ConnPtr>> GostRelay::DialContext(Context ctx, MetadataPtr metadata) {
  // The local copy holds the relay dialer for the whole coroutine. addr_ and *this are read after
  // the wait too, so the outbound itself must stay alive until the task ends.
  auto relay = relay_;
  std::string network = "tcp";
  std::string target = metadata->RemoteAddress();
  auto c = co_await relay->DialContext(std::move(ctx), std::move(network), std::move(target));
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Passed to the packet connection at the end as an owning reference to the outbound.
  // shared_from_this needs an object held by a shared_ptr, which is how NewGostRelay creates it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto relay = relay_;
  // Comes before the target is built, because the target is made from DstIP and not from a host
  // name. ctx is copied here since ListenPacket still needs it.
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  const netip::AddrPort target(metadata->DstIP.Unmap(), metadata->DstPort);
  std::string network = "udp";
  std::string local;
  auto pc = co_await relay->ListenPacket(std::move(ctx), std::move(network), std::move(local), target);
  if (!pc) co_return Fail(text::Errorf("%s udp connect error: %w", addr_, pc.error()));
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

}  // namespace zarvo::outbound
