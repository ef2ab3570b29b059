// The platform services the mesh node asks for, served through the
// engine: its TCP connections, listeners and UDP sockets go through the
// outbound's dialer (the engine dialer, or one that chains through another
// proxy), its lookups through the engine's resolvers. The node's own
// socket options (device, mark, namespace, reuse) are mostly not applied:
// the dialer's interface and routing mark govern instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/adapters.h"

namespace zarvo::easytier {

using async::Context;
using async::Task;

// A local or remote socket address as the node gives it: an address
// without a valid IP stands for "port only".
using SockAddr = netip::AddrPort;

// The node's purpose code of fake TCP; the other codes only matter to the
// listener rule below.
inline constexpr int kPurposeFakeTCP = 1;

struct SocketContext {
  int IPVersion = 0;  // 0 IPv4, 1 IPv6, other: either family
  std::optional<uint32_t> Mark;
  std::optional<std::string> Netns;
};

struct TCPBindOptions {
  SocketContext Socket;
  std::optional<SockAddr> LocalAddr;
  std::optional<std::string> Device;
  std::optional<bool> ReuseAddr;
  bool ReusePort = false;
  bool IPv6Only = false;
};

struct TCPConnectRequest {
  std::optional<SockAddr> Remote;
  TCPBindOptions Bind;
  int Purpose = 0;
};

struct TCPListenRequest {
  TCPBindOptions Bind;
  int Purpose = 0;
};

struct UDPBindOptions {
  SocketContext Socket;
  std::optional<SockAddr> LocalAddr;
  std::optional<std::string> Device;
  bool ReuseAddr = false;
  bool ReusePort = false;
  bool IPv6Only = false;
  int Purpose = 0;
};

struct DNSQuery {
  std::string Host;
  int IPVersion = 0;  // 4, 6, other: both
  std::optional<uint32_t> Mark;
  std::optional<std::string> Netns;
};

struct LocalAddrRequest {
  std::optional<SockAddr> Remote;
  SocketContext Socket;
};

struct SRVRecord {
  std::string Target;  // as written, with its final dot
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  friend bool operator==(const SRVRecord&, const SRVRecord&) = default;
};

// Network name and address text of a socket, as the tables choose them.
struct NetworkAddr {
  std::string network;
  std::string address;
  friend bool operator==(const NetworkAddr&, const NetworkAddr&) = default;
};
std::string tcpNetwork(const TCPBindOptions& o);
NetworkAddr udpBind(const UDPBindOptions& o);

class SocketFactory {
 public:
  explicit SocketFactory(constant::DialerPtr dialer) : Dialer(std::move(dialer)) {}

  Task<Result<net::ConnPtr>> ConnectTCP(Context ctx, TCPConnectRequest req) const;
  Task<Result<net::PacketConnPtr>> BindUDP(Context ctx, UDPBindOptions opts) const;
  Task<Result<std::shared_ptr<net::Listener>>> ListenTCP(Context ctx, TCPListenRequest req) const;

  constant::DialerPtr Dialer;
};

// Lookups through the proxy-server resolver slot, falling back the way the
// engine's lookups do (hosts table, then the system resolver).
class DNSResolver {
 public:
  Task<Result<std::vector<netip::Addr>>> LookupIP(Context ctx, DNSQuery q) const;
  // The first TXT record's strings joined.
  Task<Result<std::string>> LookupTXT(Context ctx, DNSQuery q) const;
  // Every SRV record in answer order (not sorted).
  Task<Result<std::vector<SRVRecord>>> LookupSRV(Context ctx, DNSQuery q) const;
};

class ConnectorEnvironment {
 public:
  explicit ConnectorEnvironment(constant::DialerPtr dialer) : Dialer(std::move(dialer)) {}
  // The local address a UDP socket connected towards the remote gets; no
  // datagram is sent.
  Task<Result<netip::AddrPort>> LocalAddrForRemote(Context ctx, LocalAddrRequest req) const;

  constant::DialerPtr Dialer;
};

// The node's service set over one dialer.
struct Services {
  std::shared_ptr<SocketFactory> Sockets;
  std::shared_ptr<DNSResolver> Resolver;
  std::shared_ptr<ConnectorEnvironment> Connector;
};
Services NewServices(constant::DialerPtr dialer);

}  // namespace zarvo::easytier
