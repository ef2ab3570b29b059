// UDP sockets and TCP listeners with the dialer's binding rules.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/text/strconv.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"

namespace zarvo::dialer {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Wraps an acceptor that is already bound and listening. Accept and Close work together through
// closed_, which tells an accept ended by Close from one that failed on its own. The address is
// read once at construction, so Addr() still answers after Close; if that read fails it stays the
// zero value.
class listener final : public net::Listener {
 public:
  explicit listener(tcp::acceptor a) : acceptor_(std::move(a)) {
    boost::system::error_code ec;
    // Asks the socket instead of keeping the requested address: after a listen on port 0 this
    // yields the port the system picked.
    if (auto ep = acceptor_.local_endpoint(ec); !ec) addr_ = net::FromEndpoint(ep);
  }
  Task<Result<net::ConnPtr>> Accept() override {
    if (closed_) co_return Fail(errs::Closed());
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // closed_ is read again after the wait, because Close may have run while the accept was
    // pending.
    if (ec) co_return Fail(net::MapSocketError(ec, closed_, false));
    // The result is not checked: a connection that refuses the no-delay option is still handed
    // out.
    s.set_option(tcp::no_delay(true), ec);
    co_return net::TcpConn::Make(std::move(s));
  }
  void Close() override {
    // Set before the acceptor closes, so that a pending accept, which then completes with an
    // error, finds the flag already true.
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  netip::AddrPort Addr() const override { return addr_; }

 private:
  tcp::acceptor acceptor_;
  netip::AddrPort addr_;
  bool closed_ = false;
};

// `listenAddressIsLoopback`: the host of the address (or the whole text when
// it has no port) is a loopback IP.
bool listenAddressIsLoopback(const std::string& address) {
  std::string host = address;
  if (auto hp = SplitHostPort(address)) host = hp->first;
  auto ip = netip::ParseAddr(host);
  return ip && ip->IsLoopback();
}

// v6 is the family the socket is opened with, and ParseLocal guarantees that the address in ap
// belongs to it. family_net is the network with its family spelled out, such as "udp6", as the
// control steps receive it.
struct LocalAddr {
  netip::AddrPort ap;
  bool v6 = false;
  std::string family_net;
};

// Where the socket binds and which family it gets: "udp"/"tcp" on a
// wildcard becomes a dual-stack IPv6 socket, as Go does.
Result<LocalAddr> ParseLocal(const std::string& network, const std::string& address) {
  // An empty address keeps these defaults: no host, and port 0, which lets the system choose.
  std::string host, port = "0";
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    host = hp->first;
    port = hp->second;
  }
  // A decimal port, signed as Go reads it ("+80"); "" is 0. Anything else
  // would be a service name, which is not looked up.
  int64_t p = 0;
  if (!port.empty()) {
    auto n = text::ParseInt(port, 10, 64);
    // A number too large for 64 bits passes this check and becomes -1 below, so it is reported as
    // an invalid port, as 70000 is; "http" is reported as an unknown one.
    if (!n && !Is(n.error(), text::ErrRange())) return Fail(Error("listen " + network + " " + address + ": unknown port"));
    p = n ? *n : -1;
  }
  if (p < 0 || p > 65535) return Fail(Error("listen " + network + " " + address + ": invalid port"));
  char digit = network.size() == 4 ? network[3] : '\0';
  LocalAddr out;
  netip::Addr ip;
  if (!host.empty()) {
    auto parsed = netip::ParseAddr(host);
    if (!parsed) return Fail(Error("listen " + network + " " + address + ": address is not an IP"));
    ip = parsed->Unmap();
  }
  if (digit == '4') {
    out.v6 = false;
  } else if (digit == '6') {
    out.v6 = true;
  } else {
    out.v6 = !ip.IsValid() || ip.IsUnspecified() ? true : ip.Is6();
    if (ip.Is4() && ip.IsUnspecified()) out.v6 = false;
  }
  if (!ip.IsValid()) ip = out.v6 ? netip::Addr::V6Unspecified() : netip::Addr::V4Unspecified();
  if (out.v6 && ip.Is4()) return Fail(Error("listen " + network + " " + address + ": address family mismatch"));
  if (!out.v6 && ip.Is6()) return Fail(Error("listen " + network + " " + address + ": address family mismatch"));
  out.ap = netip::AddrPort(ip, static_cast<uint16_t>(p));
  out.family_net = std::string(network.substr(0, 3)) + (out.v6 ? "6" : "4");
  return out;
}

// Steps 1 to 6 of opening a socket: the listen configuration and the local
// address (possibly replaced by fallback binding).
Result<std::pair<sockopt::ListenConfig, std::string>> listenConfig(const std::string& network, std::string address,
                                                                   netip::AddrPort rAddrPort, const option& opt) {
  sockopt::ListenConfig lc;
  if (opt.addrReuse)
    sockopt::AddControl(lc.Control, [](const async::Context&, std::string_view, std::string_view,
                                       const sockopt::RawConn& c) { return sockopt::RawConnReuseaddr(c); });
  netip::Addr remote = rAddrPort.addr().Unmap();
  std::string name = opt.interfaceName;
  if (name.empty()) name = GlobalInterfaceName().Load();
  // The finder is the last resort, after the per-call name and the general setting, and is asked
  // with the peer's address.
  if (name.empty())
    if (auto f = GlobalInterfaceFinder().Load()) name = f->FindInterfaceName(remote);
  // A loopback peer or local address drops the name, since a socket tied to a physical interface
  // would not reach loopback traffic. The routing mark below is still applied.
  if (remote.IsLoopback() || listenAddressIsLoopback(address)) name.clear();
  if (!name.empty()) {
    auto r = opt.fallbackBind
                 ? fallbackBindIfaceToListenConfig(name, lc, network, address, netip::AddrPort(remote, rAddrPort.port()))
                 : bindIfaceToListenConfig(name, lc, network, address, netip::AddrPort(remote, rAddrPort.port()));
    if (!r) return Fail(r.error());
    // Fallback binding may have put an interface address in place of the given one, so the caller
    // must parse this text and not its own.
    address = *r;
  }
  // 0 means unset, so a call cannot ask for no mark while the global one is set.
  int mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark().load();
  if (mark != 0) bindMarkToListenConfig(mark, lc);
  return std::make_pair(std::move(lc), std::move(address));
}

bool IsUdp(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

// What a listen settles before any socket exists: the configuration, the
// local address as text and parsed, and the operation named in errors.
struct ListenPlan {
  // The order of these members matters: planListen fills them by position and OpenControlBind
  // unpacks them the same way.
  sockopt::ListenConfig lc;
  std::string local_text;
  LocalAddr local;
  std::string op;
};

Result<ListenPlan> planListen(const std::string& network, std::string address, netip::AddrPort rAddrPort,
                              const option& opt) {
  auto cfg = listenConfig(network, std::move(address), rAddrPort, opt);
  if (!cfg) return Fail(cfg.error());
  // Parsed after listenConfig, so the bind, the socket family and the error text all follow the
  // address that interface binding settled on.
  auto local = ParseLocal(network, cfg->second);
  if (!local) return Fail(local.error());
  std::string op = "listen " + network + " " + local->ap.ToString();
  return ListenPlan{std::move(cfg->first), std::move(cfg->second), std::move(*local), std::move(op)};
}

// Opens a TCP acceptor or UDP socket for the local address (dual-stack when
// the network is unqualified), runs the control steps and binds it.
template <class Socket>
Result<void> OpenControlBind(const Context& ctx, Socket& s, const ListenPlan& plan, bool dual) {
  using Protocol = typename Socket::protocol_type;
  const auto& [lc, local_text, local, op] = plan;
  boost::system::error_code ec;
  s.open(local.v6 ? Protocol::v6() : Protocol::v4(), ec);
  if (ec) return Fail(Error::FromCode(ec, op));
  // Has to happen before bind. It lets a socket on :: take IPv4 traffic too; a failure is not
  // reported, as ec is reused by the bind.
  if (local.v6 && dual) s.set_option(asio::ip::v6_only(false), ec);
  // Control steps see the text they were given: ":port" for a wildcard.
  std::string control_addr = local_text.empty() ? ":0" : local_text;
  if (lc.Control)
    if (auto r = lc.Control(ctx, local.family_net, control_addr,
                            sockopt::RawConn(static_cast<platform::SocketHandle>(s.native_handle())));
        !r)
      return Fail(Errorf("{}: {}", op, r.error()));
  // Comes after the control steps because address reuse and interface binding must be in place
  // when the address is claimed.
  s.bind(net::ToEndpoint<typename Protocol::endpoint>(local.ap), ec);
  if (ec) return Fail(Error::FromCode(ec, op));
  return {};
}
bool IsTcp(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }

}  // namespace

Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              netip::AddrPort rAddrPort, std::vector<Option> options) {
  option opt = applyOptions(options);
  // Checked first because ParseLocal looks only at the length and the fourth character of the
  // network and would accept other names.
  if (!IsUdp(network)) co_return Fail(Error("listen " + network + ": unknown network " + network));
  auto plan = planListen(network, address, rAddrPort, opt);
  if (!plan) co_return Fail(plan.error());
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  // Only plain "udp" asks for dual-stack. On failure the socket is closed as s goes out of scope.
  if (auto r = OpenControlBind(ctx, s, *plan, network == "udp"); !r) co_return Fail(r.error());
  co_return net::PacketConnPtr(net::UdpConn::Make(std::move(s)));
}

Task<Result<std::shared_ptr<net::Listener>>> Listen(Context ctx, std::string network, std::string address,
                                                   std::vector<Option> options) {
  option opt = applyOptions(options);
  if (!IsTcp(network)) co_return Fail(Error("listen " + network + ": unknown network " + network));
  // A listener has no peer, so the zero value is passed.
  auto plan = planListen(network, address, netip::AddrPort(), opt);
  if (!plan) co_return Fail(plan.error());
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor a(ex);
  if (auto r = OpenControlBind(ctx, a, *plan, network == "tcp"); !r) co_return Fail(r.error());
  boost::system::error_code ec;
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Fail(Error::FromCode(ec, plan->op));
  // Built only after bind and listen have succeeded, since the constructor reads the bound
  // address.
  co_return std::shared_ptr<net::Listener>(std::make_shared<listener>(std::move(a)));
}

}  // namespace zarvo::dialer
