#include "engine/listener/tproxy/tproxy.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/pool/pool.h"
#include "engine/transport/socks5/socks5.h"
#include "platform/transparent.h"

namespace zarvo::tproxy {

using async::Task;

namespace {

inbound::Additions Defaults(inbound::Additions a) {
  if (a.empty()) a = {inbound::WithInName(kDefaultName), inbound::WithSpecialRules("")};
  return a;
}

netip::AddrPort FromRaw(const platform::RawSockAddr& r) {
  if (r.family == 4) return {netip::Addr::V4({r.addr[0], r.addr[1], r.addr[2], r.addr[3]}), r.port};
  if (r.family == 6) return {netip::Addr::V6(r.addr).Unmap(), r.port};
  return {};
}

platform::RawSockAddr ToRaw(const netip::AddrPort& a, bool v6) {
  platform::RawSockAddr r;
  r.port = a.port();
  if (!v6 && a.addr().Unmap().Is4()) {
    r.family = 4;
    auto b = a.addr().Unmap().As4();
    std::copy(b.begin(), b.end(), r.addr.begin());
  } else {
    r.family = 6;
    auto ip = a.addr().Is4() ? netip::Addr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a.addr().As4()[0],
                                                a.addr().As4()[1], a.addr().As4()[2], a.addr().As4()[3]})
                             : a.addr();
    r.addr = ip.As16();
  }
  return r;
}

// Transparent control step for a socket before it binds.
std::function<Result<void>(std::intptr_t)> Transparent(bool v6, bool recvOrig) {
  return [v6, recvOrig](std::intptr_t h) -> Result<void> {
    if (auto r = platform::SetTransparent(h, v6); !r) return r;
    if (recvOrig) return platform::SetRecvOrigDst(h, v6);
    return {};
  };
}

}  // namespace

// ---- TCP ----

namespace {

// What every connection of one listener shares.
struct Shared {
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
};

Task<void> HandleTCP(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  inbound::ApplyAcceptedKeepAlive(*c);
  // The socket's local end is where the client was going.
  auto dst = c->LocalAddr();
  auto target = socks5::ParseAddrToSocksAddr(netip::AddrPort(dst.addr().Unmap(), dst.port()));
  auto m = inbound::NewSocket(target, *c, constant::Type::TPROXY, sh->additions);
  auto t = sh->tunnel;
  co_await t->HandleTCPConn(c, m);
}

}  // namespace

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto ep = inbound::ListenEndpoint("tcp", addr);
  if (!ep) return Fail(ep.error());
  auto& rt = async::Runtime::Default();
  auto ex = rt.NextExecutor();
  auto sock = net::TcpListener::Listen(ex, *ep, Transparent(ep->addr().Is6(), false));
  if (!sock) return Fail(sock.error());
  (*sock)->SetConnExecutors([&rt] { return rt.NextExecutor(); });
  auto sh = std::make_shared<Shared>();
  sh->tunnel = std::move(tunnel);
  sh->additions = Defaults(std::move(additions));
  return shell::Listener::Start({.socket = std::move(*sock),
                                 .handle = shell::BindHandler(&HandleTCP, std::move(sh)),
                                 .rawAddress = std::move(addr),
                                 // the address is free when Close returns
                                 .afterClose = [ex] { inbound::WaitPosted(ex); }});
}

// ---- UDP ----

namespace {

// Answer sockets by the source address they send from.
class ReplySockets {
 public:
  ~ReplySockets() { CloseAll(); }
  Result<size_t> Send(const netip::AddrPort& from, const netip::AddrPort& to, net::ConstBytes b) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    Expire(now);
    auto it = socks_.find(from);
    if (it == socks_.end()) {
      auto h = platform::OpenTransparentUdp(ToRaw(from, from.addr().Is6()));
      if (!h) return Fail(h.error());
      it = socks_.emplace(from, Entry{*h, now}).first;
    }
    it->second.used = now;
    return platform::SendTo(it->second.handle, b.data(), b.size(), ToRaw(to, from.addr().Is6()));
  }
  void CloseAll() {
    std::lock_guard lk(mu_);
    for (auto& [k, e] : socks_) platform::CloseSocket(e.handle);
    socks_.clear();
  }

 private:
  struct Entry {
    platform::SocketHandle handle;
    std::chrono::steady_clock::time_point used;
  };
  void Expire(std::chrono::steady_clock::time_point now) {
    for (auto it = socks_.begin(); it != socks_.end();) {
      if (now - it->second.used > kReplySocketIdle) {
        platform::CloseSocket(it->second.handle);
        it = socks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::map<netip::AddrPort, Entry> socks_;
};

class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<ReplySockets> replies, netip::AddrPort from, netip::AddrPort in, pool::Block data, size_t n)
      : replies_(std::move(replies)), from_(from), in_(in), data_(std::move(data)), n_(n) {}
  net::ConstBytes Data() const override { return {data_.data(), n_}; }
  void Drop() override {
    std::lock_guard lk(mu_);
    data_ = pool::Block();
    n_ = 0;
  }
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return in_; }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    co_return replies_->Send(addr, from_, b);
  }

 private:
  std::shared_ptr<ReplySockets> replies_;
  netip::AddrPort from_, in_;
  std::mutex mu_;
  pool::Block data_;
  size_t n_;
};

}  // namespace

struct UDPListener::State {
  std::shared_ptr<net::UdpConn> pc;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::shared_ptr<ReplySockets> replies = std::make_shared<ReplySockets>();
  std::atomic<bool> closed{false};
};

namespace {

Task<void> ReadLoop(std::shared_ptr<UDPListener::State> st) {
  inbound::LoopBackoff backoff("read udp " + st->pc->LocalAddr().ToString());
  const auto h = static_cast<platform::SocketHandle>(st->pc->Socket().native_handle());
  for (;;) {
    auto ready = co_await st->pc->WaitReadable();
    if (!ready) {
      if (st->closed.load()) co_return;
      co_await inbound::Pause(backoff.Failed(ready.error()));
      continue;
    }
    // Room for the largest datagram: a smaller block would cut it.
    pool::Block block(net::packet::kMaxDatagram);
    auto d = platform::RecvWithOrigDst(h, block.data(), net::packet::kMaxDatagram);
    if (!d) {
      if (st->closed.load()) co_return;
      co_await inbound::Pause(backoff.Failed(d.error()));
      continue;
    }
    backoff.Succeeded();
    if (!*d || (*d)->to.family == 0) continue;
    // A queued datagram keeps its block: a common small one moves to a
    // block of its size.
    if ((*d)->size > 0 && (*d)->size <= net::packet::kPacketBlock) {
      pool::Block fit((*d)->size);
      std::memcpy(fit.data(), block.data(), (*d)->size);
      block = std::move(fit);
    }
    auto from = FromRaw((*d)->from);
    auto to = FromRaw((*d)->to);
    auto p = std::make_shared<Packet>(st->replies, from, to, std::move(block), (*d)->size);
    auto target = socks5::ParseAddrToSocksAddr(to);
    auto m = inbound::NewPacket(target, *p, constant::Type::TPROXY, st->additions);
    st->tunnel->HandleUDPPacket(p, m);
  }
}

}  // namespace

Result<UDPListenerPtr> UDPListener::New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto ep = inbound::ListenEndpoint("udp", addr);
  if (!ep) return Fail(ep.error());
  auto pc = net::UdpConn::Listen(async::Runtime::Default().NextExecutor(), *ep, Transparent(ep->addr().Is6(), true));
  if (!pc) return Fail(pc.error());
  auto st = std::make_shared<State>();
  st->pc = *pc;
  st->tunnel = std::move(tunnel);
  st->additions = Defaults(std::move(additions));
  UDPListenerPtr l(new UDPListener());
  l->st_ = st;
  l->addr_ = std::move(addr);
  async::Spawn(st->pc->GetExecutor(), ReadLoop(st));
  return l;
}

UDPListener::~UDPListener() = default;
netip::AddrPort UDPListener::Addr() const { return st_->pc->LocalAddr(); }
std::string UDPListener::Address() const { return Addr().ToString(); }
Result<void> UDPListener::Close() {
  st_->closed.store(true);
  st_->pc->Close();
  inbound::WaitPosted(st_->pc->GetExecutor());
  st_->replies->CloseAll();
  return {};
}

}  // namespace zarvo::tproxy
