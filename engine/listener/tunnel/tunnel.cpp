/*
 * Accepted TCP connections and received UDP datagrams are paired with metadata for one fixed
 * target and handed to the tunnel. Both New functions open the socket before they parse the
 * target, and close it again when parsing fails. TCP handlers share one read-only record of
 * settings. On the UDP side the read loop co-owns its State with the PacketConn, so it is Close
 * that ends the loop, not the release of the PacketConn.
 */
#include "engine/listener/tunnel/tunnel.h"

#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::ltunnel {

using async::Task;

namespace {

Result<socks5::Addr> Target(const std::string& target) {
  // ParseAddr signals a bad address by an empty result, which is turned into an error here.
  auto a = socks5::ParseAddr(target);
  if (a.empty()) return Fail(Error(text::Sprintf("invalid target address %s", target)));
  return a;
}

inbound::Additions WithProxy(const std::string& proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  // The proxy's addition comes first and the caller's follow in their own order; an empty proxy
  // name adds nothing.
  inbound::Additions out{inbound::WithSpecialProxy(proxy)};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

// One datagram of a forwarder: the reply always goes to its sender.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::PacketConnPtr pc, netip::AddrPort from, net::packet::PooledDatagram d)
      : pc_(std::move(pc)), from_(from), d_(std::move(d)) {}
  net::ConstBytes Data() const override { return d_.data; }
  void Drop() override {
    // Clearing the view after the release leaves Data() empty instead of pointing into a block
    // that has been given back.
    std::lock_guard lk(mu_);
    d_.release();
    d_.data = {};
  }
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return pc_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort) override {
    // The address argument is ignored. Socket and sender are copied into the coroutine's frame, so
    // a suspended write does not need this packet to stay alive.
    auto pc = pc_;
    auto to = from_;
    co_return co_await pc->WriteTo(b, to);
  }

 private:
  net::PacketConnPtr pc_;
  netip::AddrPort from_;
  std::mutex mu_;
  net::packet::PooledDatagram d_;
};

// What every connection of one forwarder shares.
struct Shared {
  socks5::Addr target;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
};

// Taking both pointers by value keeps the settings and the connection alive until HandleTCPConn
// has finished.
Task<void> Handle(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  inbound::ApplyAcceptedKeepAlive(*c);
  auto m = inbound::NewSocket(sh->target, *c, constant::Type::TUNNEL, sh->additions);
  auto t = sh->tunnel;
  co_await t->HandleTCPConn(c, m);
}

}  // namespace

Result<shell::ListenerPtr> New(std::string addr, std::string target, std::string proxy,
                               std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                               inbound::Additions additions) {
  auto sock = shell::Listen(std::move(lc), addr);
  if (!sock) return Fail(sock.error());
  auto t = Target(target);
  if (!t) {
    (*sock)->Close();
    return Fail(t.error());
  }
  auto sh = std::make_shared<Shared>();
  sh->target = std::move(*t);
  sh->tunnel = std::move(tunnel);
  sh->additions = WithProxy(proxy, std::move(additions));
  return shell::Listener::Start({.socket = std::move(*sock),
                                 .handle = shell::BindHandler(&Handle, std::move(sh)),
                                 .rawAddress = std::move(addr)});
}

// pc serves for the address, the executor and closing; reads and replies go through reader, which
// wraps the same socket. closed is atomic because Close may run on another thread than the loop.
struct PacketConn::State {
  net::PacketConnPtr pc;
  net::packet::EnhancePacketConnPtr reader;
  socks5::Addr target;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::atomic<bool> closed{false};
};

namespace {
Task<void> ReadLoop(std::shared_ptr<PacketConn::State> st) {
  inbound::LoopBackoff backoff("read udp " + st->pc->LocalAddr().ToString());
  for (;;) {
    auto d = co_await st->reader->WaitReadFrom();
    if (!d) {
      // Only a failed read after Close ends the loop; any other error is waited out and the read
      // tried again.
      if (st->closed.load()) co_return;
      co_await inbound::Pause(backoff.Failed(d.error()));
      continue;
    }
    backoff.Succeeded();
    auto from = d->from.ToAddrPort();
    // Without a valid source there is nobody to reply to, so the datagram is skipped.
    if (!from.IsValid()) continue;
    // The datagram keeps its pooled block until the tunnel drops it.
    auto p = std::make_shared<Packet>(st->reader, netip::AddrPort(from.addr().Unmap(), from.port()),
                                      std::move(*d));
    auto m = inbound::NewPacket(st->target, *p, constant::Type::TUNNEL, st->additions);
    st->tunnel->HandleUDPPacket(p, m);
  }
}
}  // namespace

Result<PacketConnPtr> PacketConn::New(std::string addr, std::string target, std::string proxy,
                                      std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                      inbound::Additions additions) {
  auto pc = shell::ListenPacket(std::move(lc), addr);
  if (!pc) return Fail(pc.error());
  auto t = Target(target);
  if (!t) {
    (*pc)->Close();
    return Fail(t.error());
  }
  auto st = std::make_shared<State>();
  st->pc = *pc;
  // Replies come from flow tasks on other loops: the socket is written on
  // its own executor, one datagram at a time.
  st->reader = net::packet::NewThreadSafePacketConn(inbound::PacketSocket(*pc));
  st->target = std::move(*t);
  st->tunnel = std::move(tunnel);
  st->additions = WithProxy(proxy, std::move(additions));
  PacketConnPtr l(new PacketConn());
  l->st_ = st;
  async::Spawn(st->pc->GetExecutor(), ReadLoop(st));
  return l;
}

PacketConn::~PacketConn() = default;
netip::AddrPort PacketConn::Addr() const { return st_->pc->LocalAddr(); }
std::string PacketConn::Address() const { return Addr().ToString(); }
Result<void> PacketConn::Close() {
  // The flag must be set before the socket closes: the read that fails through the closing would
  // otherwise count as an ordinary error and be retried.
  st_->closed.store(true);
  st_->pc->Close();
  return {};
}

}  // namespace zarvo::ltunnel
