// Conversions between our address values and Asio's endpoints.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/netip/netip.h"

namespace zarvo::net {

boost::asio::ip::address ToAsio(const netip::Addr& a);
netip::Addr FromAsio(const boost::asio::ip::address& a);

template <class Endpoint>
Endpoint ToEndpoint(const netip::AddrPort& ap) {
  return Endpoint(ToAsio(ap.addr()), ap.port());
}

template <class Endpoint>
netip::AddrPort FromEndpoint(const Endpoint& ep) {
  return netip::AddrPort(FromAsio(ep.address()), ep.port());
}

}  // namespace zarvo::net
