#include "engine/adapter/inbound/listen.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/tcp_group.h"
#include "engine/common/net/udp.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/common/text/format.h"
#include "engine/component/keepalive/keepalive.h"
#include "engine/log/log.h"
#include "platform/socket.h"

#include <boost/asio/post.hpp>
#include <future>

namespace zarvo::inbound {

namespace {

bool Resolvable(std::string_view network) {
  for (auto n : {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6"})
    if (network == n) return true;
  return false;
}

bool Family6(std::string_view network) { return network == "tcp6" || network == "udp6" || network == "ip6"; }
bool Family4(std::string_view network) { return network == "tcp4" || network == "udp4" || network == "ip4"; }

// Said once per process: multipath TCP was asked for and the system
// gave plain TCP.
void NoteMultipathRefused() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    log::Warnln("[Inbound] multipath TCP is not available on this system, listening with plain TCP");
}

// The socket options every inbound socket gets before it binds.
std::function<Result<void>(std::intptr_t)> Control(int mark, bool stream, bool mptcp = false) {
  const bool tfo = stream && Tfo();
  return [mark, tfo, mptcp](std::intptr_t h) -> Result<void> {
    if (mptcp && !platform::IsMultipathSocket(h)) NoteMultipathRefused();
    if (tfo) (void)platform::SetFastOpenListen(h, 256);
    if (mark != 0) {
      if (!platform::RoutingMarkSupported()) return {};
      if (auto r = platform::SetRoutingMark(h, static_cast<uint32_t>(mark)); !r) return Fail(r.error());
    }
    return {};
  };
}

// A listener whose Close returns once its sockets are closed.
class SyncCloseListener final : public net::Listener, public net::AcceptGroup {
 public:
  SyncCloseListener(std::unique_ptr<net::Listener> l, net::Executor ex)
      : l_(std::move(l)), ex_(std::move(ex)) {}
  async::Task<Result<net::ConnPtr>> Accept() override { return l_->Accept(); }
  void Close() override {
    l_->Close();
    auto group = net::AcceptExecutorsOf(*l_);
    if (group.empty()) group.push_back(ex_);
    for (auto& ex : group) WaitPosted(ex);
  }
  netip::AddrPort Addr() const override { return l_->Addr(); }
  net::Executor AcceptExecutor() const override { return l_->AcceptExecutor(); }
  std::vector<net::Executor> AcceptExecutors() const override { return net::AcceptExecutorsOf(*l_); }

 private:
  std::unique_ptr<net::Listener> l_;
  net::Executor ex_;
};

// A packet socket whose Close returns once the socket is closed.
class SyncClosePacketConn final : public net::PacketConn {
 public:
  explicit SyncClosePacketConn(std::shared_ptr<net::UdpConn> c) : c_(std::move(c)) {}
  async::Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return c_->ReadFrom(b); }
  async::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    return c_->WriteTo(b, to);
  }
  void Close() override {
    c_->Close();
    WaitPosted(c_->GetExecutor());
  }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  const std::shared_ptr<net::UdpConn>& Socket() const { return c_; }

 private:
  std::shared_ptr<net::UdpConn> c_;
};

}  // namespace

net::PacketConnPtr PacketSocket(const net::PacketConnPtr& pc) {
  if (auto* w = dynamic_cast<SyncClosePacketConn*>(pc.get())) return w->Socket();
  return pc;
}

void WaitPosted(const net::Executor& ex) {
  // On ex's own thread (a QUIC endpoint closes its socket there) the close
  // was dispatched and has run; waiting would only stall that thread.
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>(); io && io->running_in_this_thread()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  boost::asio::post(ex, [done] { done->set_value(); });
  (void)f.wait_for(std::chrono::seconds(2));
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!Resolvable(network)) return std::string(address);
  auto hp = netip::SplitHostPort(address);
  if (!hp) return std::string(address);
  if (hp->host == "localhost") return netip::JoinHostPort(Family6(network) ? "::1" : "127.0.0.1", hp->port);
  if (hp->host.empty()) return std::string(address);
  if (netip::ParseAddr(hp->host)) return std::string(address);
  return Fail(Error(text::Sprintf("invalid network address: %s", address)));
}

Result<netip::AddrPort> ListenEndpoint(std::string_view network, std::string_view address) {
  auto a = PreResolve(network, address);
  if (!a) return Fail(a.error());
  auto hp = netip::SplitHostPort(*a);
  if (!hp) return Fail(hp.error());
  uint16_t port = 0;
  if (!hp->port.empty()) {
    unsigned v = 0;
    for (char c : hp->port) {
      if (c < '0' || c > '9' || (v = v * 10 + unsigned(c - '0')) > 65535)
        return Fail(Error(text::Sprintf("listen %s: address %s: invalid port", network, *a)));
    }
    port = static_cast<uint16_t>(v);
  }
  netip::Addr ip;
  if (hp->host.empty()) {
    ip = Family4(network) ? netip::Addr::V4Unspecified() : netip::Addr::V6Unspecified();
  } else {
    auto p = netip::ParseAddr(hp->host);
    if (!p) return Fail(p.error());
    ip = p->Is4In6() ? p->Unmap() : *p;
  }
  if ((Family4(network) && !ip.Is4()) || (Family6(network) && !ip.Is6()))
    return Fail(Error(text::Sprintf("listen %s %s: address family mismatch", network, *a)));
  return netip::AddrPort(ip, port);
}

Result<std::shared_ptr<net::Listener>> ListenConfig::ListenNow(std::string_view network,
                                                               std::string_view address, bool spread) {
  auto ep = ListenEndpoint(network, address);
  if (!ep) return Fail(ep.error());
  auto& rt = async::Runtime::Default();
  auto ex = rt.NextExecutor();
  const bool mptcp = MPTCP();
  // The listening socket gets the keep-alive of accepted connections too:
  // where they inherit it, ApplyAcceptedKeepAlive has nothing left to do.
  const platform::KeepAliveSettings ka = AcceptedKeepAlive();
  auto control = [inner = Control(RouteMark(), true, mptcp), ka](std::intptr_t handle) -> Result<void> {
    if (inner)
      if (auto r = inner(handle); !r) return r;
    (void)platform::SetKeepAlive(static_cast<platform::SocketHandle>(handle), ka);
    return {};
  };
  if (spread && rt.Size() > 1) {
    // A socket per runtime thread, each connection served where it was
    // accepted: no hand-over to another thread on the way in.
    std::vector<net::Executor> group{ex};
    for (size_t i = 0; i < rt.Size(); ++i)
      if (auto e = rt.ExecutorAt(i); e != ex) group.push_back(e);
    auto g = net::TcpListenerGroup::Listen(group, *ep, control, 1024, mptcp);
    if (!g) return Fail(g.error());
    (*g)->SetListenKeepAlive(ka);
    return std::shared_ptr<net::Listener>(std::make_shared<SyncCloseListener>(std::move(*g), ex));
  }
  auto l = net::TcpListener::Listen(ex, *ep, control, 1024, mptcp);
  if (!l) return Fail(l.error());
  (*l)->SetConnExecutors([&rt] { return rt.NextExecutor(); });
  (*l)->SetListenKeepAlive(ka);
  return std::shared_ptr<net::Listener>(std::make_shared<SyncCloseListener>(std::move(*l), ex));
}

Result<net::PacketConnPtr> ListenConfig::ListenPacketNow(std::string_view network, std::string_view address) {
  auto ep = ListenEndpoint(network, address);
  if (!ep) return Fail(ep.error());
  auto u = net::UdpConn::Listen(async::Runtime::Default().NextExecutor(), *ep, Control(RouteMark(), false));
  if (!u) return Fail(u.error());
  return net::PacketConnPtr(std::make_shared<SyncClosePacketConn>(*u));
}

async::Task<Result<std::shared_ptr<net::Listener>>> ListenConfig::Listen(async::Context, std::string network,
                                                                         std::string address) {
  co_return ListenNow(network, address);
}

async::Task<Result<net::PacketConnPtr>> ListenConfig::ListenPacket(async::Context, std::string network,
                                                                   std::string address) {
  co_return ListenPacketNow(network, address);
}

platform::KeepAliveSettings AcceptedKeepAlive() {
  sockopt::ListenConfig lc;
  keepalive::SetNetListenConfig(lc);
  return sockopt::KeepAliveSettingsFor(lc.KeepAlive, lc.KeepAliveCfg);
}

void ApplyAcceptedKeepAlive(net::Conn& c) {
  auto* tcp = dynamic_cast<net::TcpConn*>(&c);
  if (!tcp) return;
  const platform::KeepAliveSettings ka = AcceptedKeepAlive();
  if (tcp->KnownKeepAlive() == ka) return;
  (void)platform::SetKeepAlive(static_cast<platform::SocketHandle>(tcp->Socket().native_handle()), ka);
}

}  // namespace zarvo::inbound
