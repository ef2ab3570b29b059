// TUIC: the client pool the outbound dials through, and the server that
// accepts QUIC connections and hands each stream and datagram to the
// handler of its version.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/transport/tuic/types/types.h"
#include "engine/transport/tuic/v4/v4.h"
#include "engine/transport/tuic/v5/client.h"
#include "engine/transport/tuic/v5/server.h"
#include "lib/quic/endpoint.h"
#include "lib/tls/tlsengine/config.h"

namespace zarvo::quicio {
class Endpoint;
}

namespace zarvo::tuic {

using types::Clock;
using types::ErrTooManyOpenStreams;
inline constexpr size_t V4PacketOverhead = 27;
inline constexpr size_t V5PacketOverhead = v5::kPacketOverhead;
inline constexpr size_t V5MaxFragmentPayload = v5::kMaxFragmentPayload;

// Makes a client of the pool's version (tests put fakes here).
using NewClientFunc = std::function<types::ClientPtr(bool udp)>;

// Separate lists for TCP and UDP, newest first; a flow takes the client
// with the fewest open streams (ties: the newest), idle clients other than
// the pick are closed after IdleTimeout, and a client refusing for its
// stream limit makes a fresh one that serves the flow.
class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  static constexpr Clock::duration kIdleTimeout = std::chrono::minutes(30);

  // The v4 option wins when both are given.
  PoolClient(std::optional<v4::ClientOption> v4, std::optional<v5::ClientOption> v5, types::DialFunc dial,
             std::function<Clock::time_point()> now = Clock::now);
  // A pool over clients from newClient (the tests' fakes).
  PoolClient(NewClientFunc newClient, std::function<Clock::time_point()> now);

  async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, constant::MetadataPtr metadata);
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, constant::MetadataPtr metadata);
  // The clients of a list, front first (tests).
  std::vector<types::ClientPtr> Clients(bool udp) const;

 private:
  types::ClientPtr getClient(bool udp);
  types::ClientPtr newClient(bool udp);

  NewClientFunc make_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex tcpMu_, udpMu_;
  std::vector<types::ClientPtr> tcp_, udp_;
};

struct ServerOption {
  types::HandleTcpFn HandleTcpFn;
  types::HandleUdpFn HandleUdpFn;
  tlsengine::ServerConfig TlsConfig;
  quic::ConnectionConfig QuicConfig;
  std::vector<std::array<uint8_t, 32>> Tokens;
  std::map<std::array<uint8_t, 16>, std::string> Users;
  std::string CongestionController;
  Clock::duration AuthenticationTimeout = std::chrono::seconds(1);
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  std::string BBRProfile;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on pc (the socket goes with the server's listener). With
  // connectionExecutor each connection moves to the executor it names once
  // handed out; empty: all stay on pc's.
  static Result<std::shared_ptr<Server>> NewServer(ServerOption option, net::PacketConnPtr pc,
                                                   std::function<net::Executor()> connectionExecutor = {});
  // Accepts connections until the listener is closed; its error.
  async::Task<Result<void>> Serve();
  void Close();
  netip::AddrPort Addr() const;
  bool V4Enabled() const { return v4_ != nullptr; }
  bool V5Enabled() const { return v5_ != nullptr; }
  const v5::ServerOption* V5Option() const { return v5_.get(); }

 private:
  Server(ServerOption o, std::shared_ptr<quicio::Endpoint> ep);
  ServerOption opt_;
  std::shared_ptr<const v4::ServerOption> v4_;
  std::shared_ptr<const v5::ServerOption> v5_;
  std::shared_ptr<quicio::Endpoint> ep_;
};

}  // namespace zarvo::tuic
