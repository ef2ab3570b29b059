#include "engine/common/netip/destination.h"

#include "engine/common/text/strconv.h"

namespace zarvo::netip {

Destination Destination::Name(std::string name, uint16_t port) {
  Destination d;
  d.name_ = std::move(name);
  d.port_ = port;
  return d;
}

Destination Destination::FromHost(std::string_view host, uint16_t port) {
  if (auto ip = ParseAddr(host)) return Destination(*ip, port);
  return Name(std::string(host), port);
}

Result<Destination> Destination::Parse(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  // An empty port is 0, as Go's dialer reads it.
  uint64_t port = 0;
  if (!hp->port.empty()) {
    auto p = text::ParseUint(hp->port, 10, 16);
    if (!p) return Fail(Error("address " + hp->port + ": invalid port"));
    port = *p;
  }
  return FromHost(hp->host, static_cast<uint16_t>(port));
}

Destination Destination::Unmap() const {
  if (!IsIP()) return *this;
  return Destination(addr_.Unmap(), port_);
}

std::string Destination::Host() const { return IsIP() ? addr_.ToString() : name_; }

std::string Destination::ToString() const { return JoinHostPort(Host(), std::to_string(port_)); }

}  // namespace zarvo::netip
