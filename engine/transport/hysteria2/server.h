// The Hysteria 2 server on one UDP socket: QUIC with ALPN "h3", HTTP/3 on
// every connection; the authentication request opens the connection's
// streams and datagrams, every other request (and a failed
// authentication) goes to the masquerade handler, so the server answers
// a wrong password exactly as any web request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/common/net/flow_handler.h"
#include "engine/transport/hysteria2/client.h"
#include "lib/h3/conn.h"
#include "lib/quic/endpoint.h"

namespace zarvo::quicio {
class Endpoint;
}

namespace zarvo::hysteria2 {

// The user name of a password; nothing refuses it.
using Authenticator = std::function<std::optional<std::string>(std::string_view password)>;

struct ServerConfig {
  tlsengine::ServerConfig TLS;  // ALPN "h3" is added when empty
  quic::ConnectionConfig Quic;  // datagrams are switched on
  Authenticator Authenticate;
  // Answers every request that is not an accepted authentication; empty:
  // 404 without a body.
  h3::Handler Masquerade;
  // Bytes per second; 0 unknown.
  uint64_t SendBPS = 0, RecvBPS = 0;
  bool IgnoreClientBandwidth = false;
  bool DisableUDP = false;
  // The congestion hook (BBR) where Brutal does not apply.
  CongestionHook SetBBR;
  // Where authenticated flows go: streams with their destination,
  // sessions with every datagram's. The user rides in the context
  // (net::kAuthUserKey).
  std::shared_ptr<net::FlowHandler> Handler;
  RandomSource Random;
  // The largest datagram a UDP message goes in before it is fragmented
  // (0: the connection's limit).
  size_t MaxUDPMessage = 0;
  // A UDP session without traffic either way for this long ends.
  std::chrono::nanoseconds UDPIdleTimeout = std::chrono::seconds(60);
};

// The Brutal rate of the server: the client's receive rate capped by the
// server's send rate; nothing (the congestion hook) when bandwidth is
// ignored or the client's rate is 0.
std::optional<uint64_t> ServerBrutalRate(const ServerConfig& cfg, uint64_t clientRx);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on pc (the server owns it from here).
  static Result<std::shared_ptr<Server>> New(ServerConfig cfg, net::PacketConnPtr pc);
  ~Server();
  // Accepts connections until Close.
  net::Task<void> Serve();
  void Close();
  netip::AddrPort Addr() const;

 private:
  struct ConnState;
  Server(ServerConfig cfg, std::shared_ptr<quicio::Endpoint> ep);
  static net::Task<void> ServeConn(std::shared_ptr<Server> self, QuicConnPtr qc);
  static net::Task<void> HandleRequest(std::shared_ptr<Server> self, std::shared_ptr<ConnState> st,
                                       std::shared_ptr<h3::ServerRequest> r);
  static net::Task<void> HandleTCP(std::shared_ptr<Server> self, std::shared_ptr<ConnState> st,
                                   std::shared_ptr<quicio::Stream> s, std::vector<uint8_t> rest);
  static net::Task<void> HandleSession(std::shared_ptr<Server> self, std::shared_ptr<ConnState> st,
                                       net::PacketConnPtr pc);
  static net::Task<void> ReapSessions(std::shared_ptr<Server> self, std::weak_ptr<ConnState> st);

  ServerConfig cfg_;
  std::shared_ptr<quicio::Endpoint> ep_;
};

}  // namespace zarvo::hysteria2
