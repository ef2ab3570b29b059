/*
 * Wraps native socket handles as engine connections by assigning each to an asio socket on the
 * given executor and moving that into a TcpConn or UdpConn.
 */
#include "engine/adapter/outbound/native_socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"

namespace zarvo::outbound {

namespace asio = boost::asio;

Result<net::ConnPtr> AdoptStreamSocket(const net::Executor& ex, std::intptr_t fd, bool v6) {
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  // The family is taken from v6, not probed from fd. A successful assign makes the socket own fd;
  // after a failure fd is still the caller's to close.
  s.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
           static_cast<asio::ip::tcp::socket::native_handle_type>(fd), ec);
  if (ec) return Fail(Error::FromCode(ec, "adopt overlay connection"));
  return net::ConnPtr(net::TcpConn::Make(std::move(s)));
}

Result<net::PacketConnPtr> AdoptDatagramSocket(const net::Executor& ex, std::intptr_t fd, bool v6) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
           static_cast<asio::ip::udp::socket::native_handle_type>(fd), ec);
  if (ec) return Fail(Error::FromCode(ec, "adopt overlay socket"));
  return net::PacketConnPtr(net::UdpConn::Make(std::move(s)));
}

}  // namespace zarvo::outbound
