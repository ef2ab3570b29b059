#include "engine/listener/redir/redir.h"

#include <atomic>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/socks5/socks5.h"
#include "platform/transparent.h"

namespace zarvo::redir {

using async::Task;

struct Listener::State {
  std::unique_ptr<net::TcpListener> socket;
  net::Executor ex;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::atomic<bool> closed{false};
};

namespace {

Task<void> Handle(std::shared_ptr<Listener::State> st, net::ConnPtr c) {
  auto* tcp = dynamic_cast<net::TcpConn*>(c.get());
  const auto local = c->LocalAddr();
  const bool v6 = local.addr().Is6() && !local.addr().Is4In6();
  auto orig = tcp ? platform::OriginalDst(static_cast<platform::SocketHandle>(tcp->Socket().native_handle()), v6)
                  : Result<platform::RawSockAddr>(Fail(platform::ErrTransparentUnsupported()));
  if (!orig || orig->family == 0) {
    c->Close();
    co_return;
  }
  netip::Addr ip = orig->family == 4 ? netip::Addr::V4({orig->addr[0], orig->addr[1], orig->addr[2], orig->addr[3]})
                                     : netip::Addr::V6(orig->addr).Unmap();
  netip::AddrPort dst(ip, orig->port);
  // A connection that was not redirected names the listener itself: taking
  // it would loop back into this port.
  const auto self = st->socket->Addr();
  if (dst.port() == self.port() && (dst.addr() == local.addr().Unmap() || dst == self)) {
    c->Close();
    co_return;
  }
  inbound::ApplyAcceptedKeepAlive(*c);
  auto target = socks5::ParseAddrToSocksAddr(dst);
  auto m = inbound::NewSocket(target, *c, constant::Type::REDIR, st->additions);
  auto t = st->tunnel;
  co_await t->HandleTCPConn(c, m);
}

}  // namespace

Result<ListenerPtr> Listener::New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto ep = inbound::ListenEndpoint("tcp", addr);
  if (!ep) return Fail(ep.error());
  auto& rt = async::Runtime::Default();
  auto ex = rt.NextExecutor();
  auto sock = net::TcpListener::Listen(ex, *ep, [](std::intptr_t) { return Result<void>(); });
  if (!sock) return Fail(sock.error());
  (*sock)->SetConnExecutors([&rt] { return rt.NextExecutor(); });
  if (additions.empty()) additions = {inbound::WithInName(kDefaultName), inbound::WithSpecialRules("")};
  auto st = std::make_shared<State>();
  st->socket = std::move(*sock);
  st->ex = ex;
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  ListenerPtr l(new Listener());
  l->st_ = st;
  l->addr_ = std::move(addr);
  async::Spawn(rt.NextExecutor(), inbound::AcceptLoop(st, &Handle));
  return l;
}

Listener::~Listener() = default;
netip::AddrPort Listener::Addr() const { return st_->socket->Addr(); }
std::string Listener::Address() const { return Addr().ToString(); }
Result<void> Listener::Close() {
  st_->closed.store(true);
  st_->socket->Close();
  inbound::WaitPosted(st_->ex);  // the address is free when Close returns
  return {};
}

}  // namespace zarvo::redir
