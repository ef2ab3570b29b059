// Interface binding and the routing mark: control steps run on a socket
// before it connects or binds.
#include <mutex>

#include <fmt/format.h>

#include "engine/common/text/strconv.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"
#include "engine/component/iface/iface.h"
#include "engine/log/log.h"

namespace zarvo::dialer {

namespace {

// Text that is not a number from 0 to 65535 yields 0, which a bind takes as "pick any port".
uint16_t ParsePort(std::string_view s) { return static_cast<uint16_t>(text::ParseUint(s, 10, 16).value_or(0)); }

// substr clamps to the length of s, so a shorter s simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<void> bind4(platform::SocketHandle s, const BoundInterface& ifc) {
  if (auto r = platform::BindToInterface4(s, ifc.index, ifc.name); !r) return Fail(Errorf("bind4: {}", r.error()));
  return {};
}

Result<void> bind6(platform::SocketHandle s, const BoundInterface& ifc) {
  if (auto r = platform::BindToInterface6(s, ifc.index, ifc.name); !r) return Fail(Errorf("bind6: {}", r.error()));
  return {};
}

// Builds a step that tries both family bindings on the socket and then lets the network name
// decide which failure counts: "tcp6" reports the IPv6 error and ignores the IPv4 one. The
// interface and the peer address are captured by value because the step runs after this function
// has returned.
sockopt::ControlFn bindControl(BoundInterface ifc, netip::AddrPort rAddrPort) {
  return [ifc = std::move(ifc), rAddrPort](const async::Context&, std::string_view network,
                                           std::string_view address, const sockopt::RawConn& c) -> Result<void> {
    // An address that does not parse as IP and port passes the check below, and the udp6 case
    // later treats it as unspecified.
    auto addrPort = netip::ParseAddrPort(address);
    // Loopback, link-local and multicast traffic never leaves through an
    // interface of our choosing.
    if (addrPort && !addrPort->addr().IsGlobalUnicast()) return {};
    Result<void> err4, err6;
    // Both results are kept apart, since an option of one family can fail merely because the
    // socket belongs to the other.
    auto access = c.Control([&](platform::SocketHandle fd) {
      err6 = bind6(fd, ifc);
      err4 = bind4(fd, ifc);
    });
    std::optional<Error> picked;
    if (network == "ip4" || network == "tcp4" || network == "udp4") {
      if (!err4) picked = err4.error();
    } else if (network == "ip6" || network == "tcp6") {
      if (!err6) picked = err6.error();
    } else if (network == "udp6") {
      bool localUnspecified = !addrPort || addrPort->addr().IsUnspecified();
      if (!err6 && localUnspecified && rAddrPort.addr().Unmap().Is4()) {
        // A dual-stack wildcard socket talking to an IPv4 peer only needs
        // the IPv4 binding.
        if (!err4) picked = Errorf("{} ({})", err6.error(), err4.error().Text());
      } else if (!err6) {
        picked = err6.error();
      }
    }
    // A chosen binding error takes precedence over the result of reaching the socket handle.
    if (picked) return Fail(*picked);
    return access;
  };
}

// Nothing is bound yet: the step is added to the dialer and runs once a socket exists. Port 0 will
// do for the destination, as the step reads just its address.
Result<void> bindIfaceToDialer(const std::string& ifaceName, sockopt::SocketDialer& d, std::string_view,
                               const netip::Addr& destination) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  sockopt::AddControl(d.Control, bindControl({static_cast<uint32_t>((*ifc)->Index), (*ifc)->Name},
                                             netip::AddrPort(destination, 0)));
  return {};
}

// The address comes back unchanged, because the device binding does the work. The fallback variant
// below shares this shape but returns a new address, so callers must listen on the returned one.
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, sockopt::ListenConfig& lc,
                                            std::string_view, std::string address, netip::AddrPort rAddrPort) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  auto step = bindControl({static_cast<uint32_t>((*ifc)->Index), (*ifc)->Name}, rAddrPort);
  // Listen-side steps run with a fresh background context.
  sockopt::AddControl(lc.Control, [step](const async::Context&, std::string_view network, std::string_view addr,
                                         const sockopt::RawConn& c) {
    return step(async::Context::Background(), network, addr, c);
  });
  return address;
}

Result<netip::AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                                     netip::Addr destination, uint16_t port) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  destination = destination.Unmap();
  Result<netip::Prefix> picked = Fail(iface::ErrAddrNotFound());
  if (network == "tcp4" || network == "udp4") {
    picked = (*ifc)->PickIPv4Addr(destination);
  } else if (network == "tcp6" || network == "udp6") {
    picked = (*ifc)->PickIPv6Addr(destination);
  } else if (destination.Is6()) {
    picked = (*ifc)->PickIPv6Addr(destination);
  } else {
    picked = (*ifc)->PickIPv4Addr(destination);
  }
  if (!picked) return Fail(picked.error());
  // Names that start with neither tcp nor udp end in the not-found error below, even when an
  // address was picked.
  if (StartsWith(network, "tcp") || StartsWith(network, "udp")) return netip::AddrPort(picked->addr(), port);
  return Fail(iface::ErrAddrNotFound());
}

// Selects the interface by source address instead of by device. A port already set in LocalAddr is
// kept and its address is replaced; a destination that is not global unicast leaves the dialer as
// it was.
Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, sockopt::SocketDialer& d,
                                       std::string_view network, const netip::Addr& destination) {
  if (!destination.IsGlobalUnicast()) return {};
  uint16_t port = d.LocalAddr ? d.LocalAddr->port() : 0;
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local) return Fail(local.error());
  d.LocalAddr = *local;
  return {};
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, sockopt::ListenConfig&,
                                                    std::string_view network, std::string address,
                                                    netip::AddrPort) {
  std::string port = "0";
  if (auto hp = SplitHostPort(address)) port = hp->second;
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, netip::Addr(), ParsePort(port));
  if (!local) return Fail(local.error());
  return local->ToString();
}

// Many dials may reach this, so the once flag limits the warning to one per process.
void printMarkWarn() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::Warnln("Routing mark on socket is not supported on current platform");
  });
}

namespace {
sockopt::ControlFn markControl(int mark) {
  return [mark](const async::Context&, std::string_view, std::string_view, const sockopt::RawConn& c) {
    return sockopt::RawConnMark(c, mark);
  };
}
}  // namespace

// Without platform support the dial goes on unmarked; the caller gets a warning in the log, not an
// error.
void bindMarkToDialer(int mark, sockopt::SocketDialer& d) {
  if (!platform::RoutingMarkSupported()) return printMarkWarn();
  sockopt::AddControl(d.Control, markControl(mark));
}

void bindMarkToListenConfig(int mark, sockopt::ListenConfig& lc) {
  if (!platform::RoutingMarkSupported()) return printMarkWarn();
  sockopt::AddControl(lc.Control, markControl(mark));
}

// The interface name, the finder and the mark are read each time the returned step runs, so later
// changes to these globals take effect. The destination is fixed when the step is made.
SocketControl ICMPControl(netip::Addr destination) {
  return [destination](std::string_view network, std::string_view address,
                       const sockopt::RawConn& c) -> Result<void> {
    std::string name = GlobalInterfaceName().Load();
    if (name.empty())
      if (auto f = GlobalInterfaceFinder().Load()) name = f->FindInterfaceName(destination);
    // This dialer never dials. It collects the interface and mark steps in its Control, which is
    // then run directly on the given socket and stays empty when neither applies.
    sockopt::SocketDialer scratch;
    if (!name.empty())
      if (auto r = bindIfaceToDialer(name, scratch, network, destination); !r) return r;
    if (int mark = GlobalRoutingMark().load(); mark != 0) bindMarkToDialer(mark, scratch);
    if (scratch.Control) return scratch.Control(async::Context::Background(), network, address, c);
    return {};
  };
}

}  // namespace zarvo::dialer
