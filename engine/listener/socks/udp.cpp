#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/async/timeout.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/listener/socks/socks.h"
#include "engine/log/log.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::socks {

namespace {

// One relayed datagram: the payload stays in the block it was received
// into until the tunnel drops it.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::PacketConnPtr pc, netip::AddrPort from, net::packet::PooledDatagram d, net::ConstBytes payload)
      : pc_(std::move(pc)), from_(from), d_(std::move(d)), payload_(payload) {}

  net::ConstBytes Data() const override { return payload_; }
  void Drop() override {
    std::lock_guard lk(mu_);
    d_.release();
    payload_ = {};
  }
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return pc_->LocalAddr(); }

  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    auto a = socks5::ParseAddrToSocksAddr(addr);
    auto pkt = socks5::EncodeUDPPacket(a, b);
    if (!pkt) co_return Fail(pkt.error());
    auto data = std::move(*pkt);
    auto pc = pc_;
    co_return co_await pc->WriteTo(data, from_);
  }

 private:
  net::PacketConnPtr pc_;
  netip::AddrPort from_;
  std::mutex mu_;
  net::packet::PooledDatagram d_;
  net::ConstBytes payload_;
};

}  // namespace

struct UDPListener::State {
  net::PacketConnPtr pc;
  net::packet::EnhancePacketConnPtr reader;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::atomic<bool> closed{false};
};

void HandleSocksUDP(net::PacketConnPtr pc, constant::TunnelPtr tunnel, net::packet::PooledDatagram dgram,
                    const inbound::Additions& additions) {
  auto from = dgram.from.ToAddrPort();
  // Only clients with a live association on the paired TCP listener.
  if (!from.IsValid() || !HasAssociation(pc->LocalAddr().port(), from.addr())) return;
  auto dec = socks5::DecodeUDPPacket(dgram.data);
  if (!dec) return;
  auto target = socks5::Addr(dec->addr);
  auto payload = dec->payload;
  auto p = std::make_shared<Packet>(pc, netip::AddrPort(from.addr().Unmap(), from.port()), std::move(dgram), payload);
  auto m = inbound::NewPacket(target, *p, constant::Type::SOCKS5, additions);
  if (!m->Valid()) return;  // an empty name leads nowhere: dropped with its block
  tunnel->HandleUDPPacket(p, m);
}

namespace {

Task<void> ReadLoop(std::shared_ptr<UDPListener::State> st) {
  inbound::LoopBackoff backoff("read udp " + st->pc->LocalAddr().ToString());
  for (;;) {
    auto d = co_await st->reader->WaitReadFrom();
    if (!d) {
      if (st->closed.load()) co_return;
      co_await inbound::Pause(backoff.Failed(d.error()));
      continue;
    }
    backoff.Succeeded();
    HandleSocksUDP(st->reader, st->tunnel, std::move(*d), st->additions);
  }
}

}  // namespace

Result<UDPListenerPtr> NewUDPWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                        inbound::Additions additions, lconfig::AuthServer cfg) {
  if (additions.empty()) additions = {inbound::WithInName(kDefaultName), inbound::WithSpecialRules("")};
  auto pc = shell::ListenPacket(std::move(lc), cfg.Listen);
  if (!pc) return Fail(pc.error());
  if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Text());
  auto st = std::make_shared<UDPListener::State>();
  st->pc = *pc;
  // Replies come from flow tasks on other loops: the socket is written on
  // its own executor, one datagram at a time.
  st->reader = net::packet::NewThreadSafePacketConn(inbound::PacketSocket(*pc));
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  UDPListenerPtr l(new UDPListener());
  l->st_ = st;
  l->addr_ = cfg.Listen;
  async::Spawn(st->pc->GetExecutor(), ReadLoop(st));
  return l;
}

Result<UDPListenerPtr> NewUDP(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  return NewUDPWithConfig(nullptr, std::move(tunnel), std::move(additions), shell::DefaultServer(std::move(addr)));
}

UDPListener::~UDPListener() = default;
netip::AddrPort UDPListener::Addr() const { return st_->pc->LocalAddr(); }
std::string UDPListener::Address() const { return Addr().ToString(); }

Result<void> UDPListener::Close() {
  st_->closed.store(true);
  st_->pc->Close();
  return {};
}

}  // namespace zarvo::socks
