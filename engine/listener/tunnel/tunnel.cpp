#include "engine/listener/tunnel/tunnel.h"

#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/listener/shell/shell.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::ltunnel {

using async::Task;

namespace {

Result<socks5::Addr> Target(const std::string& target) {
  auto a = socks5::ParseAddr(target);
  if (a.empty()) return Fail(Error(text::Sprintf("invalid target address %s", target)));
  return a;
}

inbound::Additions WithProxy(const std::string& proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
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
    std::lock_guard lk(mu_);
    d_.release();
    d_.data = {};
  }
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return pc_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort) override {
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

}  // namespace

struct Listener::State {
  std::shared_ptr<net::Listener> socket;
  socks5::Addr target;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::atomic<bool> closed{false};
};

namespace {
Task<void> Handle(std::shared_ptr<Listener::State> st, net::ConnPtr c) {
  inbound::ApplyAcceptedKeepAlive(*c);
  auto m = inbound::NewSocket(st->target, *c, constant::Type::TUNNEL, st->additions);
  auto t = st->tunnel;
  co_await t->HandleTCPConn(c, m);
}

}  // namespace

Result<ListenerPtr> Listener::New(std::string addr, std::string target, std::string proxy,
                                  std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  if (!lc) lc = std::make_shared<inbound::ListenConfig>();
  Result<std::shared_ptr<net::Listener>> sock;
  if (auto* own = dynamic_cast<inbound::ListenConfig*>(lc.get())) {
    sock = own->ListenNow("tcp", addr);
  } else {
    sock = shell::WaitFor(lc->Listen(async::Context::Background(), "tcp", addr));
  }
  if (!sock) return Fail(sock.error());
  auto t = Target(target);
  if (!t) {
    (*sock)->Close();
    return Fail(t.error());
  }
  auto st = std::make_shared<State>();
  st->socket = *sock;
  st->target = std::move(*t);
  st->tunnel = std::move(tunnel);
  st->additions = WithProxy(proxy, std::move(additions));
  ListenerPtr l(new Listener());
  l->st_ = st;
  async::Spawn(async::Runtime::Default().NextExecutor(), inbound::AcceptLoop(st, &Handle));
  return l;
}

Listener::~Listener() = default;
netip::AddrPort Listener::Addr() const { return st_->socket->Addr(); }
std::string Listener::Address() const { return Addr().ToString(); }
Result<void> Listener::Close() {
  st_->closed.store(true);
  st_->socket->Close();
  return {};
}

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
      if (st->closed.load()) co_return;
      co_await inbound::Pause(backoff.Failed(d.error()));
      continue;
    }
    backoff.Succeeded();
    auto from = d->from.ToAddrPort();
    if (!from.IsValid()) continue;
    // The datagram keeps its pooled block until the tunnel drops it.
    auto p = std::make_shared<Packet>(st->pc, netip::AddrPort(from.addr().Unmap(), from.port()), std::move(*d));
    auto m = inbound::NewPacket(st->target, *p, constant::Type::TUNNEL, st->additions);
    st->tunnel->HandleUDPPacket(p, m);
  }
}
}  // namespace

Result<PacketConnPtr> PacketConn::New(std::string addr, std::string target, std::string proxy,
                                      std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                      inbound::Additions additions) {
  if (!lc) lc = std::make_shared<inbound::ListenConfig>();
  Result<net::PacketConnPtr> pc;
  if (auto* own = dynamic_cast<inbound::ListenConfig*>(lc.get())) {
    pc = own->ListenPacketNow("udp", addr);
  } else {
    pc = shell::WaitFor(lc->ListenPacket(async::Context::Background(), "udp", addr));
  }
  if (!pc) return Fail(pc.error());
  auto t = Target(target);
  if (!t) {
    (*pc)->Close();
    return Fail(t.error());
  }
  auto st = std::make_shared<State>();
  st->pc = *pc;
  st->reader = net::packet::NewEnhancePacketConn(inbound::PacketSocket(*pc));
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
  st_->closed.store(true);
  st_->pc->Close();
  return {};
}

}  // namespace zarvo::ltunnel
