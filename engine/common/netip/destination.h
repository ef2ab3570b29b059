// Where a flow or a datagram goes: a host, given as an IP address or as a
// name, and a port. Dialers, proxy dialers, the SOCKS address form and
// packet writes all speak it; the host:port text follows SplitHostPort and
// JoinHostPort (netip.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/common/netip/netip.h"

namespace zarvo::netip {

class Destination {
 public:
  Destination() = default;
  // Every IP endpoint is a destination (implicit on purpose: packet writes
  // and dials take either).
  Destination(const AddrPort& ap) : addr_(ap.addr()), port_(ap.port()) {}
  Destination(const Addr& ip, uint16_t port) : addr_(ip), port_(port) {}

  // A name, used as given: never read as an IP literal (the SOCKS name
  // form keeps "1.2.3.4" a name).
  static Destination Name(std::string name, uint16_t port);
  // An IP when host is an IP literal (zone kept), else a name.
  static Destination FromHost(std::string_view host, uint16_t port);
  // "host:port" with SplitHostPort's rules and errors; the port is a
  // decimal number from 0 to 65535 ("address 70000: invalid port"), an
  // empty one is 0.
  static Result<Destination> Parse(std::string_view hostport);

  bool IsIP() const { return addr_.IsValid(); }
  // A non-empty name.
  bool IsName() const { return !IsIP() && !name_.empty(); }
  bool IsValid() const { return IsIP() || IsName(); }

  // The IP; the zero value for a name.
  const Addr& addr() const { return addr_; }
  // The name; empty for an IP.
  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }
  // The IP endpoint; the zero value for a name.
  AddrPort ToAddrPort() const { return IsIP() ? AddrPort(addr_, port_) : AddrPort(); }
  // The same destination with an IPv4-mapped IPv6 address as IPv4.
  Destination Unmap() const;

  // The IP's text (zone included) or the name.
  std::string Host() const;
  // JoinHostPort(Host(), port): "1.2.3.4:80", "[::1]:80", "example.com:443",
  // ":80" for a bare port.
  std::string ToString() const;

  friend bool operator==(const Destination&, const Destination&) = default;

 private:
  Addr addr_;
  std::string name_;  // empty when addr_ is valid
  uint16_t port_ = 0;
};

}  // namespace zarvo::netip

template <>
struct std::hash<zarvo::netip::Destination> {
  size_t operator()(const zarvo::netip::Destination& d) const noexcept {
    size_t h = d.IsIP() ? std::hash<zarvo::netip::Addr>()(d.addr()) : std::hash<std::string>()(d.name());
    return h * 31 + d.port();
  }
};
