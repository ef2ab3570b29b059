#include "engine/component/proxydialer/proxydialer.h"

#include <cxxabi.h>

#include <cstdlib>

#include "engine/common/net/wrappers.h"

namespace zarvo::proxydialer {

namespace {

using constant::Metadata;
using constant::MetadataPtr;

class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic)
      : proxy_(std::move(proxy)), statistic_(statistic) {}

  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto m = std::make_shared<Metadata>();
    m->Type = constant::Type::INNER;
    if (auto r = m->SetRemoteAddress(address); !r) co_return Fail(r.error());
    if (network.find("udp") == std::string::npos) {
      auto c = co_await proxy_->DialContext(ctx, m);
      if (!c) co_return Fail(c.error());
      net::ConnPtr conn = *c;
      if (statistic_) {
        if (auto s = constant::DefaultStatistic()) conn = s->NewTCPTracker(conn, m);
      }
      co_return conn;
    }
    auto pc = co_await listenPacket(ctx, m);
    if (!pc) co_return Fail(pc.error());
    if (!m->DstIP.IsValid()) {
      auto r = co_await (*pc)->ResolveUDP(ctx, m);
      if (!r) {
        (*pc)->Close();
        co_return Fail(r.error());
      }
    }
    co_return net::NewBindPacketConn(*pc, netip::AddrPort(m->DstIP, m->DstPort));
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string,
                                                netip::AddrPort rAddrPort) override {
    if (!network.starts_with("udp"))
      co_return Fail(Errorf("proxyDialer only support udp network, but got: {}", network));
    auto m = std::make_shared<Metadata>();
    m->Type = constant::Type::INNER;
    m->DstIP = rAddrPort.addr();
    m->DstPort = rAddrPort.port();
    auto pc = co_await listenPacket(ctx, m);
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }

 private:
  Task<Result<constant::PacketConnPtr>> listenPacket(Context ctx, MetadataPtr m) {
    m->NetWork = constant::NetWork::UDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, m);
    if (!pc) co_return Fail(pc.error());
    constant::PacketConnPtr conn = *pc;
    if (statistic_) {
      if (auto s = constant::DefaultStatistic()) conn = s->NewUDPTracker(conn, m);
    }
    co_return conn;
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

std::string TypeName(const constant::Tunnel* t) {
  if (!t) return "<nil>";
  const char* mangled = typeid(*t).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : mangled;
  std::free(d);
  return out;
}

class ByNameProxyDialer final : public constant::Dialer {
 public:
  ByNameProxyDialer(std::string name, constant::TunnelPtr tunnel)
      : proxyName_(std::move(name)), tunnel_(std::move(tunnel)) {}

  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto d = proxy();
    if (!d) co_return Fail(d.error());
    co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                netip::AddrPort rAddrPort) override {
    auto d = proxy();
    if (!d) co_return Fail(d.error());
    co_return co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }

 private:
  Result<constant::DialerPtr> proxy() const {
    auto* t = dynamic_cast<const Tunnel*>(tunnel_.get());
    if (!t)
      return Fail(
          Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: {}", TypeName(tunnel_.get())));
    auto proxies = t->Proxies();
    auto it = proxies ? proxies->find(proxyName_) : ProxyTable::const_iterator{};
    if (!proxies || it == proxies->end() || !it->second)
      return Fail(Errorf("proxyName[{}] not found", proxyName_));
    return New(it->second, true);
  }

  std::string proxyName_;
  constant::TunnelPtr tunnel_;
};

}  // namespace

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(proxy), statistic);
}

constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel) {
  return std::make_shared<ByNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

Task<Result<net::ConnPtr>> SingDialer::DialContext(Context ctx, std::string network,
                                                   Destination destination) {
  return cDialer_->DialContext(std::move(ctx), std::move(network), destination.ToString());
}

Task<Result<net::PacketConnPtr>> SingDialer::ListenPacket(Context ctx, Destination destination) {
  return cDialer_->ListenPacket(std::move(ctx), "udp", "",
                                netip::AddrPort(destination.addr(), destination.port()));
}

std::shared_ptr<SingDialer> NewSingDialer(constant::DialerPtr d) {
  return std::make_shared<SingDialer>(std::move(d));
}

Task<Result<net::ConnPtr>> SlowDownDialer::DialContext(Context ctx, std::string network,
                                                       std::string address) {
  auto d = Dialer;
  std::function<Task<Result<net::ConnPtr>>()> attempt = [d, ctx, network, address] {
    return d->DialContext(ctx, network, address);
  };
  return slowdown::Do<net::ConnPtr>(Slowdown, ctx, std::move(attempt));
}

Task<Result<net::PacketConnPtr>> SlowDownDialer::ListenPacket(Context ctx, std::string network,
                                                              std::string address,
                                                              netip::AddrPort rAddrPort) {
  auto d = Dialer;
  std::function<Task<Result<net::PacketConnPtr>>()> attempt = [d, ctx, network, address, rAddrPort] {
    return d->ListenPacket(ctx, network, address, rAddrPort);
  };
  return slowdown::Do<net::PacketConnPtr>(Slowdown, ctx, std::move(attempt));
}

}  // namespace zarvo::proxydialer
