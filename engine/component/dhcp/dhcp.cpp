#include "engine/component/dhcp/dhcp.h"

#include <boost/asio/ip/udp.hpp>

#include "engine/common/net/udp.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/iface/iface.h"
#include "lib/dhcpv4/exchange.h"
#include "platform/socket.h"

namespace zarvo::dhcp {

namespace {

struct Closer {
  net::PacketConnPtr conn;
  ~Closer() { conn->Close(); }
};

}  // namespace

async::Task<Result<net::PacketConnPtr>> ListenDHCPClient(async::Context ctx, std::string ifaceName) {
  std::vector<dialer::Option> options = {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true)};
#ifdef _WIN32
  // Windows has no binding to a device: the socket binds the interface's
  // address instead. Elsewhere that would stop broadcast replies (and fail on
  // an interface without an address, the usual state of a DHCP client).
  options.push_back(dialer::WithFallbackBind(true));
#endif
  auto listen = dialer::ListenPacket(std::move(ctx), "udp4", "0.0.0.0:68", dhcpv4::BroadcastServer(),
                                     std::move(options));
  auto conn = co_await std::move(listen);
  if (!conn) co_return Fail(conn.error());
  auto* udp = dynamic_cast<net::UdpConn*>(conn->get());
  if (udp == nullptr) co_return *conn;  // a dialer hook made it; it knows its binding
  // The dialer leaves a wildcard local address unbound from any interface,
  // but a DHCP client has no address of its own: only the binding to the
  // device makes the broadcast leave (and the replies arrive) there. The
  // DISCOVER goes to the limited broadcast address.
  auto fail = [&](Error e) -> Result<net::PacketConnPtr> {
    (*conn)->Close();
    return Fail(std::move(e));
  };
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return fail(ifc.error());
  auto fd = static_cast<platform::SocketHandle>(udp->Socket().native_handle());
  if (auto r = platform::BindToInterface4(fd, static_cast<uint32_t>((*ifc)->Index), (*ifc)->Name); !r)
    co_return fail(r.error());
  boost::system::error_code ec;
  udp->Socket().set_option(boost::asio::socket_base::broadcast(true), ec);
  if (ec) co_return fail(Error::FromCode(ec, "setsockopt"));
  co_return *conn;
}

async::Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(async::Context ctx, std::string ifaceName) {
  auto listen = ListenDHCPClient(ctx, ifaceName);
  auto conn = co_await std::move(listen);
  if (!conn) co_return Fail(conn.error());
  Closer closer{*conn};
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return Fail(ifc.error());
  std::vector<uint8_t> hwaddr = (*ifc)->HardwareAddr;
  auto resolve = dhcpv4::ResolveDNS(std::move(ctx), *conn, std::move(hwaddr));
  auto dns = co_await std::move(resolve);
  if (!dns) co_return Fail(dns.error());
  // Held unmapped, like every address the engine keeps.
  for (auto& a : *dns) a = a.Unmap();
  co_return std::move(*dns);
}

}  // namespace zarvo::dhcp
