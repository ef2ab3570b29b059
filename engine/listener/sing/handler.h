// The one way the protocol servers hand decoded flows to the tunnel. A
// server (or the protocol library it runs) describes each stream and each
// datagram session by protocol, source and destination; the handler turns
// that into the flow's Metadata with the inbound's additions, unwraps the
// in-band special destinations (multiplexing, UDP over TCP, per-packet
// addressing) and runs the read loop of every datagram session, whose
// replies go back through the session while it lasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/context.h"
#include "engine/common/buf/buf.h"
#include "engine/common/net/flow_handler.h"
#include "engine/common/utils/utils.h"
#include "engine/constant/adapters.h"
#include "engine/listener/sing/sing.h"
#include "engine/transport/singmux/protocol.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::singmux {
class Service;
}

namespace zarvo::sing {

// Per-connection values a server passes with a flow: additions applied
// after the listener's own, and the inbound address of a datagram session
// the server reads itself.
inline const async::ContextKey<inbound::Additions> kAdditionsKey{"Additions"};
inline const async::ContextKey<netip::AddrPort> kInAddrKey{"InAddr"};

// Destination names with which a client asks for a special stream or
// datagram session. The UDP-over-TCP names are fixed by that protocol.
inline constexpr std::string_view kUoTDestination = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTDestinationV2 = "sp.v2.udp-over-tcp.arpa";

// The names the handler recognises (an empty one nowhere). Multiplexing,
// VMess multiplexing (Mux.Cool, XUDP) and packet-addr take the names their
// peers use.
struct SpecialDestinations {
  std::string Mux = std::string(singmux::kDestinationName);
  std::string VMessMux = "v1.mux.cool";
  std::string UoT = std::string(kUoTDestination);
  std::string UoTV2 = std::string(kUoTDestinationV2);
  std::string PacketAddr = "sp.packet-addr.v2fly.arpa";
  // One of the four stream names (never the packet-addr one).
  bool IsStreamSentinel(std::string_view name) const;
};

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::HTTP;
  inbound::Additions Additions;
  // Read by the TUN inbound only.
  std::chrono::nanoseconds UDPTimeout{0};
  sing::MuxOption MuxOption;
};

// The UDP-over-TCP server side: the request of a version 2 stream, and the
// datagram session over a stream.
struct UoTRequest {
  bool IsConnect = false;
  // The fixed destination of a connect-mode session; unset otherwise.
  netip::Destination Destination;
};
class UoTServer {
 public:
  virtual ~UoTServer() = default;
  // Reads the version 2 request from the stream.
  virtual async::Task<Result<UoTRequest>> ReadRequest(net::ConnPtr conn) = 0;
  // The datagram session over conn: without IsConnect every datagram
  // carries its own address (version 1 always goes so).
  virtual Result<net::PacketConnPtr> NewConn(net::ConnPtr conn, UoTRequest request) = 0;
};
using UoTServerPtr = std::shared_ptr<UoTServer>;

// Where the replies of a single datagram (NewPacket) go.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Sends b as one datagram shown as coming from `from`.
  virtual async::Task<Result<size_t>> WritePacket(net::ConstBytes b, netip::Destination from) = 0;
  // The address the datagram reached, when the writer knows it.
  virtual std::optional<netip::AddrPort> LocalAddr() const { return std::nullopt; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;
// Makes the writer; the handler calls it once, with no connection.
using PacketWriterFactory = std::function<PacketWriterPtr(net::PacketConnPtr)>;

// UDP over TCP as clients speak it (lib/uot).
UoTServerPtr DefaultUoTServer();

// What a handler may be given beyond its settings.
struct HandlerOptions {
  SpecialDestinations Names;
  // Nothing: UDP-over-TCP streams are refused.
  UoTServerPtr UoT = DefaultUoTServer();
};

class ListenerHandler final : public net::FlowHandler, public std::enable_shared_from_this<ListenerHandler> {
 public:
  // Use NewListenerHandler.
  ListenerHandler(ListenerConfig cfg, HandlerOptions opts);

  async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr conn, net::ProtocolMetadata md) override;
  async::Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                                net::ProtocolMetadata md) override;
  // One datagram whose replies go through the writer factory makes.
  void NewPacket(async::Context ctx, netip::AddrPort source, buf::Buffer buffer, net::ProtocolMetadata md,
                 const PacketWriterFactory& factory);
  // Logs "<type> listener get error: <err>" at warning level.
  void NewError(async::Context ctx, const Error& err) override;
  // A stream whose target the server has read itself (SOCKS address form).
  // Returns when the flow has ended; the connection is closed on refusal.
  async::Task<void> HandleSocket(socks5::Addr target, net::ConnPtr conn, inbound::Additions additions);
  // Unwraps a stream to a special destination; "not special fqdn" for any
  // other name.
  async::Task<Result<void>> ParseSpecialFqdn(async::Context ctx, net::ConnPtr conn, net::ProtocolMetadata md);

  const ListenerConfig& Config() const { return cfg_; }
  // Keeps the UDP sessions of two handlers apart.
  const utils::UUID& HandlerID() const { return handler_id_; }
  // The Brutal rates in bytes per second, as the multiplex server takes them.
  uint64_t BrutalSendBps() const { return brutal_up_; }
  uint64_t BrutalReceiveBps() const { return brutal_down_; }

 private:
  // The flow's record: fixed additions, then the listener's, then the
  // context's (its list, then the authenticated user).
  constant::MetadataPtr Build(constant::NetWork nw, const async::Context& ctx, const net::ProtocolMetadata& md,
                              constant::NetAddr in) const;
  constant::NetAddr SessionAddr(std::string key, const netip::Destination& source) const;

  ListenerConfig cfg_;
  HandlerOptions opts_;
  utils::UUID handler_id_;
  std::string type_name_;
  uint64_t brutal_up_ = 0;
  uint64_t brutal_down_ = 0;
  // The multiplex server of this listener.
  std::shared_ptr<singmux::Service> mux_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig cfg, HandlerOptions opts = {});

// The protocol form of a flow's record.
net::ProtocolMetadata ConvertMetadata(const constant::Metadata& m);

// A read error that ends a datagram session in the ordinary way: time-out,
// closed or reset connection, end of stream, cancelled or expired context.
bool ShouldIgnorePacketError(const Error& err);

}  // namespace zarvo::sing
