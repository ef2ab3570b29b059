#include "engine/adapter/outbound/socks5.h"

#include <array>
#include <cstring>

#include "engine/common/async/runtime.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/text/format.h"

namespace zarvo::outbound {

const structure::RecordInfo& Socks5Option::Fields() {
  using S = Socks5Option;
  static const structure::RecordInfo info(
      "Socks5Option",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::UserName>("UserName", R"(proxy:"username,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
      });
  return info;
}

namespace {

const Error& ErrInvalidUDPBindAddress() {
  static const Error e("invalid UDP bind address");
  return e;
}

const Error& ErrParseUDPAddr() {
  static const Error e("parse udp addr error");
  return e;
}

bool SameEndpoint(const netip::AddrPort& a, const netip::AddrPort& b) {
  return a.port() == b.port() && a.addr().Unmap() == b.addr().Unmap();
}

class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(net::PacketConnPtr udp, netip::AddrPort relay, net::ConnPtr control)
      : udp_(std::move(udp)), relay_(relay), control_(std::move(control)) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto udp = udp_;
    const netip::AddrPort relay = relay_;
    for (;;) {
      auto d = co_await udp->ReadFrom(buf);
      if (!d) co_return Fail(d.error());
      // Only the relay speaks for the association: a datagram from anyone
      // else who found the socket is not the flow's.
      if (!d->from.IsIP() || !SameEndpoint(d->from.ToAddrPort(), relay)) continue;
      const size_t n = std::min(d->size, buf.size());
      auto pkt = socks5::DecodeUDPPacket(std::span<const uint8_t>(buf.data(), n));
      if (!pkt) co_return Fail(pkt.error());
      auto from = socks5::AddrUDP(pkt->addr);
      if (!from) co_return Fail(ErrParseUDPAddr());
      const size_t size = pkt->payload.size();
      std::memmove(buf.data(), pkt->payload.data(), size);
      co_return net::Datagram{size, netip::Destination(*from)};
    }
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    auto udp = udp_;
    const netip::AddrPort relay = relay_;
    socks5::Addr addr = socks5::AddrFromDestination(to);
    auto pkt = socks5::EncodeUDPPacket(addr, buf);
    if (!pkt) co_return Fail(pkt.error());
    const size_t n = buf.size();
    const netip::Destination dst(relay);
    const net::ConstBytes out(pkt->data(), pkt->size());
    auto w = co_await udp->WriteTo(out, dst);
    if (!w) co_return Fail(w.error());
    co_return n;
  }

  void Close() override {
    control_->Close();
    udp_->Close();
  }
  netip::AddrPort LocalAddr() const override { return udp_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return udp_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return udp_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return udp_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return udp_.get(); }

 private:
  net::PacketConnPtr udp_;
  netip::AddrPort relay_;
  net::ConnPtr control_;
};

// Reads the control connection and discards everything until the read
// ends; then the association is over and both its resources close.
Task<void> WatchControl(net::ConnPtr control, net::PacketConnPtr udp) {
  std::array<uint8_t, 512> sink{};
  for (;;) {
    auto r = co_await control->Read(sink);
    if (!r) break;
  }
  control->Close();
  udp->Close();
}

}  // namespace

net::PacketConnPtr NewSocksPacketConn(net::PacketConnPtr udp, netip::AddrPort relay, net::ConnPtr control) {
  return std::make_shared<SocksPacketConn>(std::move(udp), relay, std::move(control));
}

Socks5::Socks5(const BaseOption& base, Socks5Option option, std::optional<vmess::TLSConfig> tls)
    : Base(base), option_(std::move(option)), tls_(std::move(tls)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  PlainTLSKeys keys{option.SkipCertVerify, option.NameCertVerify, option.Fingerprint, option.Certificate,
                    option.PrivateKey};
  auto tls = PlainTLSSettings(option.TLS, option.Server, keys);
  if (!tls) return Fail(tls.error());
  const BaseOption b = ServerBase(option.Name, option.Server, option.Port, constant::AdapterType::Socks5,
                                  option.UDP, option.Basic);
  return std::make_shared<Socks5>(b, option, std::move(*tls));
}

std::optional<socks5::User> Socks5::user() const {
  // A password without a user name is ignored.
  if (option_.UserName.empty()) return std::nullopt;
  return socks5::User{option_.UserName, option_.Password};
}

Task<Result<net::ConnPtr>> Socks5::secure(Context ctx, net::ConnPtr c) {
  if (!tls_) co_return c;
  auto s = co_await vmess::StreamTLSConn(std::move(ctx), c, *tls_);
  if (!s) co_return Fail(text::Errorf("%s connect error: %w", addr_, s.error()));
  co_return s;
}

Task<Result<socks5::Addr>> Socks5::clientHandshakeContext(Context ctx, net::ConnPtr c, socks5::Addr addr,
                                                          uint8_t command) {
  net::ContextGuard guard;
  if (ctx.Cancellable()) guard = net::SetupContextForConn(ctx, c);
  auto hs = socks5::ClientHandshake(c, std::move(addr), command, user());
  auto r = co_await std::move(hs);
  guard(&r);
  co_return r;
}

Task<Result<net::ConnPtr>> Socks5::StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  auto s = co_await secure(ctx, c);
  if (!s) co_return Fail(s.error());
  auto target = serializesSocksAddr(*metadata);
  if (!target) co_return Fail(target.error());
  socks5::Addr addr(std::move(*target));
  auto hs = co_await clientHandshakeContext(std::move(ctx), *s, std::move(addr), socks5::kCmdConnect);
  if (!hs) co_return Fail(hs.error());
  co_return s;
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(Context ctx, MetadataPtr metadata) {
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  auto s = co_await StreamConnContext(std::move(ctx), *c, std::move(metadata));
  if (!s) {
    (*c)->Close();
    co_return Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  net::ConnPtr control = *c;

  // Every failure from here on closes the control connection.
  auto fail = [&control](Error e) -> Result<constant::PacketConnPtr> {
    control->Close();
    return Fail(std::move(e));
  };
  auto s = co_await secure(ctx, control);
  if (!s) co_return fail(s.error());
  control = *s;
  socks5::Addr any(std::vector<uint8_t>{socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0});
  auto bound = co_await clientHandshakeContext(ctx, control, std::move(any), socks5::kCmdUDPAssociate);
  if (!bound) co_return fail(text::Errorf("client hanshake error: %w", bound.error()));
  const uint8_t atyp = bound->empty() ? 0 : bound->bytes()[0];
  if (atyp != socks5::kAtypIPv4 && atyp != socks5::kAtypIPv6) co_return fail(ErrInvalidUDPBindAddress());
  auto relay = bound->UDPAddr();
  if (!relay) co_return fail(ErrInvalidUDPBindAddress());
  if (relay->addr().IsUnspecified()) {
    // The server answered "any address": its datagrams come from the
    // server's own address at the reply's port.
    network = "udp";
    address = addr_;
    auto server =
        co_await resolveUDPAddr(ctx, std::move(network), std::move(address), constant::DNSPrefer::IPv4Prefer);
    if (!server) co_return fail(server.error());
    *relay = netip::AddrPort(server->addr(), relay->port());
  }
  network = "udp";
  address.clear();
  auto udp = co_await dialer_->ListenPacket(std::move(ctx), std::move(network), std::move(address), *relay);
  if (!udp) co_return fail(udp.error());
  net::PacketConnPtr pc = *udp;
  async::Spawn(control->GetExecutor(), WatchControl(control, pc));
  co_return NewPacketConn(NewSocksPacketConn(pc, *relay, control), *this, std::move(self));
}

}  // namespace zarvo::outbound
