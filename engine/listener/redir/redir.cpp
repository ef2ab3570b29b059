#include "engine/listener/redir/redir.h"

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/socks5/socks5.h"
#include "platform/transparent.h"

namespace zarvo::redir {

using async::Task;

namespace {

// What every connection of one listener shares.
struct Shared {
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  netip::AddrPort self;  // the bound address
};

Task<void> Handle(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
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
  const auto self = sh->self;
  if (dst.port() == self.port() && (dst.addr() == local.addr().Unmap() || dst == self)) {
    c->Close();
    co_return;
  }
  inbound::ApplyAcceptedKeepAlive(*c);
  auto target = socks5::ParseAddrToSocksAddr(dst);
  auto m = inbound::NewSocket(target, *c, constant::Type::REDIR, sh->additions);
  auto t = sh->tunnel;
  co_await t->HandleTCPConn(c, m);
}

}  // namespace

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto ep = inbound::ListenEndpoint("tcp", addr);
  if (!ep) return Fail(ep.error());
  auto& rt = async::Runtime::Default();
  auto ex = rt.NextExecutor();
  auto sock = net::TcpListener::Listen(ex, *ep, [](std::intptr_t) { return Result<void>(); });
  if (!sock) return Fail(sock.error());
  (*sock)->SetConnExecutors([&rt] { return rt.NextExecutor(); });
  if (additions.empty()) additions = {inbound::WithInName(kDefaultName), inbound::WithSpecialRules("")};
  auto sh = std::make_shared<Shared>();
  sh->tunnel = std::move(tunnel);
  sh->additions = std::move(additions);
  sh->self = (*sock)->Addr();
  return shell::Listener::Start({.socket = std::move(*sock),
                                 .handle = shell::BindHandler(&Handle, std::move(sh)),
                                 .rawAddress = std::move(addr),
                                 // the address is free when Close returns
                                 .afterClose = [ex] { inbound::WaitPosted(ex); }});
}

}  // namespace zarvo::redir
