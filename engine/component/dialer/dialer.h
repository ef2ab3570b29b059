// The engine's outbound socket layer: every socket that leaves the machine
// without a proxy (DIRECT, the connection of each proxy to its server, DNS
// clients, the HTTP helper, probes) is opened here. A "host:port" is resolved
// through the engine's resolvers, dialed serially or in parallel, the two
// address families raced against each other, and each socket prepared with
// interface binding, routing mark, keep-alive, multipath TCP and TCP Fast
// Open. UDP sockets and TCP listeners get the same binding rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"

namespace zarvo::dialer {

using async::Context;
using async::Task;

// A replacement dialer that takes over the dial of each address (user-space
// stacks and overlay networks hand theirs in).
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
};

// A plain function as a NetDialer.
class NetDialerFunc final : public NetDialer {
 public:
  using Fn = std::function<Task<Result<net::ConnPtr>>(Context, std::string, std::string)>;
  explicit NetDialerFunc(Fn f) : f_(std::move(f)) {}
  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return f_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  Fn f_;
};

// Watches the socket connects of dials made with a context. Start runs
// before a socket is connected, done after, with the connect's error
// (nullptr on success); both get the dial's network and the remote
// "ip:port". They run on the dialing thread and must not block.
struct ConnectObserver {
  std::function<void(std::string_view network, std::string_view address)> ConnectStart;
  std::function<void(std::string_view network, std::string_view address, const Error* err)> ConnectDone;
};
using ConnectObservers = std::shared_ptr<const std::vector<ConnectObserver>>;

// A child of ctx whose dials call obs first, then the observers ctx already
// carries (the most recently installed runs first). Every socket connect of
// the engine dialer reaches them: TCP, connected UDP, each address of a
// serial, parallel or dual-stack dial, and a Fast Open dial when its first
// write makes the connection.
async::Context WithConnectObserver(const async::Context& ctx, ConnectObserver obs);
// The observers a context carries, newest first (nullptr for none).
ConnectObservers ConnectObserversOf(const async::Context& ctx);
// A child of ctx carrying exactly obs, or ctx itself for none (a dial that
// runs under a context of its own passes its caller's observers on).
async::Context WithConnectObservers(const async::Context& ctx, ConnectObservers obs);

// The per-dial option record, copied by value into every dial.
struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int routingMark = 0;
  int network = 0;  // 0 any, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;   // 0 none, 4 IPv4, 6 IPv6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  std::shared_ptr<NetDialer> netDialer;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool fallback);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int mark);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mpTcp);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(std::shared_ptr<NetDialer> d);
Option WithOption(option o);
Option WithOptions(std::vector<Option> options);

// An all-zero record with the options applied in order.
option applyOptions(const std::vector<Option>& options);

// Dials "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6" to "host:port".
Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                       std::vector<Option> options = {});
// An unconnected UDP socket on the local address; rAddrPort (may be the zero
// value) is the peer it will mainly talk to and only steers binding.
Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              netip::AddrPort rAddrPort, std::vector<Option> options = {});
// A listening TCP socket.
Task<Result<std::shared_ptr<net::Listener>>> Listen(Context ctx, std::string network, std::string address,
                                                   std::vector<Option> options = {});

// The engine's dialer value: an option record used for every call. It is
// the engine's dialer interface too, so a plain dialer can stand wherever a
// proxy dialer or a slowed-down one can (wrap a copy in a shared_ptr).
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  option Opt;

  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) const;
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                netip::AddrPort rAddrPort) const;
  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return std::as_const(*this).DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                netip::AddrPort rAddrPort) override {
    return std::as_const(*this).ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }
};

Dialer NewDialer(std::vector<Option> options = {});

// The concurrent-dial switch (`tcp-concurrent`).
void SetTcpConcurrent(bool concurrent);
bool GetTcpConcurrent();

// --- Interface binding defaults -------------------------------------------

// Names the physical interface through which a destination is reached (the
// TUN inbound installs one while it runs).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const netip::Addr& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// A text that many tasks read and a few write.
class AtomicString {
 public:
  std::string Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

class FinderSlot {
 public:
  InterfaceFinderPtr Load() const { return p_.load(); }
  void Store(InterfaceFinderPtr f) { p_.store(std::move(f)); }
  bool CompareAndSwap(InterfaceFinderPtr expected, InterfaceFinderPtr desired) {
    return p_.compare_exchange_strong(expected, std::move(desired));
  }

 private:
  std::atomic<std::shared_ptr<InterfaceFinder>> p_;
};

// `interface-name` of the general settings.
AtomicString& GlobalInterfaceName();
// `routing-mark` of the general settings (the TUN inbound sets its own mark
// by compare-and-swap while this is 0).
std::atomic<int32_t>& GlobalRoutingMark();
FinderSlot& GlobalInterfaceFinder();

// A control step for the TUN inbound's direct ICMP sockets: binds to the
// interface that reaches destination.
using SocketControl = std::function<Result<void>(std::string_view network, std::string_view address,
                                                 const sockopt::RawConn& c)>;
SocketControl ICMPControl(netip::Addr destination);

// Go's net.SplitHostPort.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// "io: read/write on closed pipe": a Fast Open connection used after Close.
const Error& ErrClosedPipe();

}  // namespace zarvo::dialer
