#include "engine/adapter/outbound/shadowsocksr.h"

#include <algorithm>
#include <cstring>

#include "engine/common/net/context_guard.h"
#include "engine/common/text/format.h"
#include "engine/constant/clock.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/ssr/obfs/obfs.h"
#include "engine/transport/ssr/protocol/protocol.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::outbound {

const structure::RecordInfo& ShadowSocksROption::Fields() {
  using S = ShadowSocksROption;
  static const structure::RecordInfo info(
      "ShadowSocksROption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password")"),
          structure::Field<&S::Cipher>("Cipher", R"(proxy:"cipher")"),
          structure::Field<&S::Obfs>("Obfs", R"(proxy:"obfs")"),
          structure::Field<&S::ObfsParam>("ObfsParam", R"(proxy:"obfs-param,omitempty")"),
          structure::Field<&S::Protocol>("Protocol", R"(proxy:"protocol")"),
          structure::Field<&S::ProtocolParam>("ProtocolParam", R"(proxy:"protocol-param,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      });
  return info;
}

namespace detail {

Result<std::pair<netip::AddrPort, size_t>> ParseSsrReplyAddr(std::span<const uint8_t> b) {
  const Error bad("parse addr error");
  if (b.empty()) return Fail(bad);
  switch (b[0]) {
    case 1: {
      if (b.size() < 7) return Fail(bad);
      std::array<uint8_t, 4> ip{};
      std::memcpy(ip.data(), b.data() + 1, 4);
      return std::pair(netip::AddrPort(netip::Addr::V4(ip), static_cast<uint16_t>((b[5] << 8) | b[6])),
                       size_t{7});
    }
    case 4: {
      if (b.size() < 19) return Fail(bad);
      std::array<uint8_t, 16> ip{};
      std::memcpy(ip.data(), b.data() + 1, 16);
      return std::pair(netip::AddrPort(netip::Addr::V6(ip), static_cast<uint16_t>((b[17] << 8) | b[18])),
                       size_t{19});
    }
    default:
      // A domain reply (type 3) has no UDP address to report.
      return Fail(bad);
  }
}

}  // namespace detail

namespace {

// The UDP association: each datagram is the destination in the SOCKS form
// (without the SOCKS5 reserved and fragment bytes) and the payload, sent to
// the server.
class SsrPacketConn final : public net::PacketConn {
 public:
  SsrPacketConn(net::PacketConnPtr pc, netip::AddrPort server) : pc_(std::move(pc)), server_(server) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto d = co_await pc_->ReadFrom(buf);
    if (!d) co_return Fail(d.error());
    auto addr = detail::ParseSsrReplyAddr(net::ConstBytes(buf.data(), d->size));
    if (!addr) co_return Fail(net::BadDatagram(addr.error()));
    const size_t n = d->size - addr->second;
    std::memmove(buf.data(), buf.data() + addr->second, n);
    co_return net::Datagram{n, netip::Destination(addr->first)};
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    std::vector<uint8_t> out;
    if (!to.IsValid() || !socksaddr::Append(out, to)) co_return Fail(Error("address is invalid"));
    out.insert(out.end(), b.begin(), b.end());
    netip::Destination server(server_);
    auto n = co_await pc_->WriteTo(out, std::move(server));
    if (!n) co_return Fail(n.error());
    co_return b.size();
  }

  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  netip::AddrPort server_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(const BaseOption& base, ShadowSocksROption option,
                           std::shared_ptr<const shadowsocks::core::Cipher> cipher,
                           std::shared_ptr<const ssr::obfs::Obfs> obfs,
                           std::shared_ptr<ssr::protocol::Protocol> protocol)
    : Base(base),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  ShadowSocksROption o = option;
  if (o.Cipher == "none") o.Cipher = "dummy";
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));

  auto cipher = shadowsocks::core::PickCipher(o.Cipher, {}, o.Password);
  if (!cipher)
    return Fail(text::Errorf("ssr %s cipher: %s initialize error: %w", addr, o.Cipher, cipher.error()));

  std::vector<uint8_t> key;
  int iv_size = 0;
  if (o.Cipher == "dummy") {
    key = shadowsocks::core::Kdf(o.Password, 16);
  } else if (auto* sc = dynamic_cast<const shadowsocks::core::StreamCipher*>(cipher->get())) {
    key = sc->Key();
    iv_size = static_cast<int>(sc->IVSize());
  } else {
    return Fail(text::Errorf("%s is not none or a supported stream cipher in ssr", o.Cipher));
  }

  auto rnd = ssr::tools::SystemSources(constant::EngineClock());
  ssr::obfs::Base ob{o.Server, o.Port, key, iv_size, o.ObfsParam, rnd};
  auto obfs = ssr::obfs::PickObfs(o.Obfs, std::move(ob));
  if (!obfs) return Fail(text::Errorf("ssr %s initialize obfs error: %w", addr, obfs.error()));

  ssr::protocol::Base pb{key, obfs->second, o.ProtocolParam, rnd};
  auto protocol = ssr::protocol::PickProtocol(o.Protocol, std::move(pb));
  if (!protocol) return Fail(text::Errorf("ssr %s initialize protocol error: %w", addr, protocol.error()));

  BaseOption b;
  b.Name = o.Name;
  b.Addr = addr;
  b.Type = constant::AdapterType::ShadowsocksR;
  b.ProviderName = o.Basic.ProviderName;
  b.UDP = o.UDP;
  b.XUDP = false;
  b.TFO = o.Basic.TFO;
  b.MPTCP = o.Basic.MPTCP;
  b.Interface = o.Basic.Interface;
  b.RoutingMark = o.Basic.RoutingMark;
  b.Prefer = o.Basic.IPVersion;
  b.DialerProxy = o.Basic.DialerProxy;
  return std::make_shared<ShadowSocksR>(b, std::move(o), std::move(*cipher), std::move(obfs->first),
                                        std::move(*protocol));
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(Context ctx, net::ConnPtr c,
                                                           MetadataPtr metadata) {
  net::ContextGuard guard;
  if (ctx.Cancellable()) guard = net::SetupContextForConn(ctx, c);
  Result<net::ConnPtr> r = Fail(Error("invalid connection type"));
  net::ConnPtr layered = cipher_->StreamConn(obfs_->StreamConn(std::move(c)));
  std::vector<uint8_t> iv;
  bool usable = true;
  if (auto* sc = dynamic_cast<shadowstream::Conn*>(layered.get())) {
    auto w = sc->ObtainWriteIV();
    if (!w) {
      r = Fail(w.error());
      usable = false;
    } else {
      iv = std::move(*w);
    }
  } else if (dynamic_cast<shadowaead::Conn*>(layered.get())) {
    usable = false;
  }
  if (usable) {
    net::ConnPtr top = protocol_->StreamConn(std::move(layered), std::move(iv));
    auto dst = serializesSocksAddr(*metadata);
    if (!dst) {
      r = Fail(dst.error());
    } else {
      auto w = co_await top->Write(*dst);
      if (w) {
        r = std::move(top);
      } else {
        r = Fail(w.error());
      }
    }
  }
  guard(&r);
  co_return r;
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(Context ctx, MetadataPtr metadata) {
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  net::ConnPtr transport = *c;
  auto layered = co_await StreamConnContext(std::move(ctx), transport, std::move(metadata));
  if (!layered) {
    transport->Close();
    co_return Fail(layered.error());
  }
  co_return NewConn(std::move(*layered), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  std::string network = "udp";
  std::string address = addr_;
  auto server = co_await resolveUDPAddr(ctx, std::move(network), std::move(address), prefer_);
  if (!server) co_return Fail(server.error());
  network = "udp";
  std::string local;
  auto udp = co_await dialer_->ListenPacket(std::move(ctx), std::move(network), std::move(local), *server);
  if (!udp) co_return Fail(udp.error());
  net::PacketConnPtr pc = protocol_->PacketConn(cipher_->PacketConn(std::move(*udp)));
  auto ssr = std::make_shared<SsrPacketConn>(std::move(pc), *server);
  co_return NewPacketConn(std::move(ssr), *this, std::move(self));
}

}  // namespace zarvo::outbound
