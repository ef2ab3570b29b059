#include "tests/support/pipeline/dial.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/tcp.h"

namespace zarvo::pipeline {

netip::Addr ClientIP() { return netip::Addr::V4({127, 0, 0, 2}); }

net::Task<Result<net::ConnPtr>> DialFromClientIP(netip::AddrPort to) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const std::string op = "dial tcp " + to.ToString();
  if (s.open(tcp::v4(), ec); ec) co_return Fail(Error::FromCode(ec, op));
  // The port is chosen at connect time, per destination: a port bound
  // before that would have to be free toward every destination.
  const int on = 1;
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (s.bind(net::ToEndpoint<tcp::endpoint>(netip::AddrPort(ClientIP(), 0)), ec); ec)
    co_return Fail(Error::FromCode(ec, op));
  auto [cec] = co_await s.async_connect(net::ToEndpoint<tcp::endpoint>(to), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Fail(Error::FromCode(cec, op));
  s.set_option(tcp::no_delay(true), ec);
  co_return net::ConnPtr(net::TcpConn::Make(std::move(s)));
}

}  // namespace zarvo::pipeline
