#include "engine/common/net/asio_endpoint.h"

#include <charconv>
#include <string>

namespace zarvo::net {

// The zone of an IPv6 address is its scope: a number, or an interface name
// that Asio's parser turns into the interface's index.
boost::asio::ip::address ToAsio(const netip::Addr& a) {
  if (a.Is4()) return boost::asio::ip::address_v4(a.As4());
  boost::asio::ip::address_v6 v6(a.As16());
  if (auto zone = a.Zone(); !zone.empty()) {
    unsigned long scope = 0;
    auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    if (ec == std::errc() && p == zone.data() + zone.size()) {
      v6.scope_id(static_cast<boost::asio::ip::scope_id_type>(scope));
    } else {
      boost::system::error_code perr;
      auto named =
          boost::asio::ip::make_address_v6(a.WithoutZone().ToString() + "%" + std::string(zone), perr);
      if (!perr) v6.scope_id(named.scope_id());
    }
  }
  return v6;
}

netip::Addr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return netip::Addr::V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  // A link-local sender keeps its scope as a decimal zone, so a reply goes
  // out on the same interface.
  if (v6.scope_id() != 0) return netip::Addr::V6(v6.to_bytes(), std::to_string(v6.scope_id()));
  return netip::Addr::V6(v6.to_bytes());
}

}  // namespace zarvo::net
