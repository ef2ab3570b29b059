#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/net/wrappers.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_shadowsocks/internal.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/socks5/socks5.h"
#include "lib/shadowsocks/protocol.h"

namespace zarvo::sing_shadowsocks {

using async::Task;
namespace core = shadowsocks::core;

namespace {

// The salts of recent AEAD requests. The classic AEAD framing carries no
// time, so a recorded request would otherwise be served again; a repeat is
// treated like a wrong password. Bounded by count (two generations).
class SaltFilter {
 public:
  bool Fresh(net::ConstBytes salt) {
    std::lock_guard lk(mu_);
    return filter_.Add(salt, std::chrono::system_clock::now());
  }

 private:
  std::mutex mu_;
  shadowsocks::SaltFilter filter_{std::chrono::hours(24 * 365), size_t(1) << 16};
};

struct ClassicShared {
  core::CipherPtr cipher;
  size_t saltSize = 0;  // AEAD methods only
  std::shared_ptr<SaltFilter> salts;
  sing::ListenerHandlerPtr handler;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  detail::ConnWrap obfs;
  std::shared_ptr<net::AuthHold> hold;
};

Task<void> ServeClassicConn(std::shared_ptr<const ClassicShared> sh, net::ConnPtr raw) {
  auto ticket = sh->hold->Admit(raw);
  // A client the obfuscation refuses reads as ended and is discarded below.
  if (sh->obfs) raw = sh->obfs(std::move(raw));
  net::ConnPtr in = raw;
  std::vector<uint8_t> salt(sh->saltSize);
  if (!salt.empty()) {
    if (!co_await net::ReadFull(raw, salt)) {
      co_await ticket->Discard(raw);
      co_return;
    }
    in = net::NewCachedConn(raw, salt);
  }
  auto c = net::deadline::NewDeadlineConn(sh->cipher->StreamConn(in));
  auto target = co_await socks5::ReadAddr0(c);
  // A request that does not open, an unknown address type or a replayed
  // salt: never answered, and the connection stays open while the client
  // talks, so a prober cannot tell where the server gave up.
  if (!target || (!salt.empty() && !sh->salts->Fresh(salt))) {
    co_await ticket->Discard(raw);
    co_return;
  }
  if (!ticket->Pass()) {
    c->Close();
    co_return;
  }
  co_await sh->handler->HandleSocket(std::move(*target), c, sh->additions);
}

// One datagram: the payload stays in the block it was read into until the
// tunnel drops it; replies go back through the cipher, led by their source.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::PacketConnPtr pc, netip::AddrPort from, netip::AddrPort in, net::packet::PooledDatagram d,
         net::ConstBytes payload)
      : pc_(std::move(pc)), from_(from), in_(in), d_(std::move(d)), payload_(payload) {}

  net::ConstBytes Data() const override { return payload_; }
  void Drop() override {
    std::lock_guard lk(mu_);
    d_.release();
    payload_ = {};
  }
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return in_; }

  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    if (!addr.IsValid()) co_return Fail(Error("address is invalid"));
    auto a = socks5::ParseAddrToSocksAddr(addr);
    std::vector<uint8_t> pkt(a.bytes());
    pkt.insert(pkt.end(), b.begin(), b.end());
    auto pc = pc_;
    co_return co_await pc->WriteTo(pkt, netip::Destination(from_));
  }

 private:
  net::PacketConnPtr pc_;
  netip::AddrPort from_, in_;
  std::mutex mu_;
  net::packet::PooledDatagram d_;
  net::ConstBytes payload_;
};

void HandleDatagram(const ClassicShared& sh, const net::PacketConnPtr& pc, netip::AddrPort in,
                    net::packet::PooledDatagram d) {
  const size_t n = UDPAddrLen(d.data);
  if (n == 0) return;  // dropped silently, its block with it
  auto from = d.from.ToAddrPort();
  if (!from.IsValid()) return;
  socks5::Addr target(d.data.first(n));
  auto payload = d.data.subspan(n);
  auto p = std::make_shared<Packet>(pc, netip::AddrPort(from.addr().Unmap(), from.port()), in, std::move(d),
                                    payload);
  auto m = inbound::NewPacket(target, *p, constant::Type::SHADOWSOCKS, sh.additions);
  if (!m->Valid()) return;
  sh.tunnel->HandleUDPPacket(p, m);
}

Task<void> ReadClassicUDP(std::shared_ptr<const ClassicShared> sh, detail::UDPSocket sock) {
  auto dec = net::packet::NewEnhancePacketConn(sh->cipher->PacketConn(inbound::PacketSocket(sock.pc)));
  // Replies come from the tunnel's loops: they are written on the socket's.
  auto replies = net::packet::NewThreadSafePacketConn(dec);
  const auto in = sock.pc->LocalAddr();
  inbound::LoopBackoff backoff("read udp " + in.ToString());
  for (;;) {
    auto d = co_await dec->WaitReadFrom();
    if (!d) {
      if (sock.closed->load()) co_return;
      // A datagram that does not open costs nothing but itself.
      co_await inbound::Pause(backoff.Failed(d.error()));
      continue;
    }
    backoff.Succeeded();
    HandleDatagram(*sh, replies, in, std::move(*d));
  }
}

}  // namespace

size_t UDPAddrLen(std::span<const uint8_t> b) { return socks5::SplitAddr(b).size(); }

Result<sing::MultiAddrListenerPtr> NewClassic(const sing::ShadowsocksServer& cfg,
                                              std::shared_ptr<constant::InboundListenConfig> lc,
                                              constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty())
    additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  auto cipher = core::PickCipher(cfg.Cipher, {}, cfg.Password);
  if (!cipher) return Fail(cipher.error());
  auto handler = sing::NewListenerHandler({.Tunnel = tunnel,
                                           .Type = constant::Type::SHADOWSOCKS,
                                           .Additions = additions,
                                           .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());
  auto layers = detail::CheckLayers(cfg, tunnel);
  if (!layers) return Fail(layers.error());

  auto sh = std::make_shared<ClassicShared>();
  sh->hold = shell::NewAuthHold(lc);
  sh->obfs = std::move(layers->obfs);
  sh->cipher = *cipher;
  if (auto* aead = dynamic_cast<const core::AeadCipher*>(cipher->get())) {
    sh->saltSize = aead->SaltSize();
    sh->salts = std::make_shared<SaltFilter>();
  }
  sh->handler = *handler;
  sh->tunnel = std::move(tunnel);
  sh->additions = std::move(additions);
  std::shared_ptr<const ClassicShared> csh = sh;
  if (cfg.KcpTun.Enable)
    return detail::ListenKcp(cfg, std::move(lc), shell::BindHandler<ClassicShared>(&ServeClassicConn, csh));
  return detail::ListenAll(
      cfg, cfg.Udp, std::move(lc),
      [csh](const detail::UDPSocket& s) { async::Spawn(s.pc->GetExecutor(), ReadClassicUDP(csh, s)); },
      shell::BindHandler<ClassicShared>(&ServeClassicConn, csh), std::move(layers->camouflage));
}

}  // namespace zarvo::sing_shadowsocks
