#include "engine/common/net/asio_endpoint.h"

namespace zarvo::net {

boost::asio::ip::address ToAsio(const netip::Addr& a) {
  if (a.Is4()) return boost::asio::ip::address_v4(a.As4());
  boost::asio::ip::address_v6 v6(a.As16());
  return v6;
}

netip::Addr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return netip::Addr::V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  return netip::Addr::V6(v6.to_bytes());
}

}  // namespace zarvo::net
