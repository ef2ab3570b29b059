// The TrustTunnel client: one HTTP transport (HTTP/2 over TLS or HTTP/3),
// one CONNECT exchange per flow, an optional health check every 7 s; and the
// pool that spreads flows over several such clients.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/component/http/roundtrip.h"
#include "engine/transport/trusttunnel/conn.h"
#include "engine/transport/trusttunnel/wire/wire.h"

namespace zarvo::trusttunnel {

using Clock = std::chrono::steady_clock;

inline constexpr Clock::duration kHealthCheckPeriod = std::chrono::seconds(7);
inline constexpr int kDefaultMaxConnections = 8;
inline constexpr int kDefaultMinStreams = 5;

// The ALPN list a client's TLS settings must carry: an empty one becomes
// just "h3" (quic) or "h2"; one without it fails with "require alpn h3" /
// "require alpn h2".
Result<void> RequireALPN(std::vector<std::string>& alpn, bool quic);

// What the health check waits on: the time now, and a wait of a duration
// that ends early (with its error) when the context ends. Empty: the
// steady clock and a real timer; tests pass a manual clock.
struct HealthClock {
  std::function<Clock::time_point()> now;
  std::function<net::Task<Result<void>>(async::Context, Clock::duration)> sleep;
};

struct ClientOptions {
  // "host:port" of the server, as configured.
  std::string Server;
  std::string Username, Password;
  // The user agent of TCP flows (wire::EngineUserAgent, taken once).
  std::string UserAgent;
  // Builds the HTTP transport of one client.
  std::function<Result<http::RoundTripperPtr>()> NewTransport;
  bool HealthCheck = false;
  HealthClock Clock;
  int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Lives until ctx ends or Close.
  static Result<std::shared_ptr<Client>> New(async::Context ctx, ClientOptions options);
  ~Client();

  // A tunnelled TCP flow to target ("host:port"): handed out as soon as the
  // HTTP layer has a connection for the request, before the answer; a
  // non-200 answer reaches the first read as "unexpected status code: N".
  net::Task<Result<net::ConnPtr>> Dial(async::Context ctx, netip::Destination target);
  // A "_udp2" session.
  net::Task<Result<std::shared_ptr<ClientPacketConn>>> ListenPacket(async::Context ctx);
  // One "_check" exchange; re-arms the periodic check whatever its outcome.
  net::Task<Result<void>> HealthCheck(async::Context ctx);
  // Closes the transport and ends the health check; open flows stay open.
  void Close();

  // Flows not closed yet.
  int64_t Count() const { return count_.load(); }
  // Health checks sent so far (for tests).
  int64_t Checks() const { return checks_.load(); }

 private:
  Client() = default;
  static net::Task<Result<std::shared_ptr<TcpConn>>> RoundTrip(std::shared_ptr<Client> self, async::Context ctx,
                                                               wire::Flow flow, netip::Destination target);
  static net::Task<void> LoopHealthCheck(std::shared_ptr<Client> self);
  void Start(const net::Executor& ex);
  void ResetHealthCheckTimer();
  Clock::time_point Now() const;

  ClientOptions opts_;
  async::Context life_ = async::Context::Background();
  async::CancelFunc end_;
  http::RoundTripperPtr rt_;
  std::once_flag startOnce_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> checks_{0};
  std::atomic<Clock::rep> lastArmed_{0};
};
using ClientPtr = std::shared_ptr<Client>;

// Which client takes the next flow: the index into the pool's list, or -1
// for a new client. counts are the clients' open flows in creation order.
int PickClient(const std::vector<int64_t>& counts, int maxConnections, int minStreams, int maxStreams);

class PoolClient {
 public:
  // Makes the first client now; all three limits zero mean 8 connections
  // and 5 streams.
  static Result<std::shared_ptr<PoolClient>> New(async::Context ctx, ClientOptions options);

  net::Task<Result<net::ConnPtr>> Dial(async::Context ctx, netip::Destination target);
  net::Task<Result<std::shared_ptr<ClientPacketConn>>> ListenPacket(async::Context ctx);
  // Closes every client and empties the list; the next flow makes a fresh one.
  std::optional<Error> Close();

  size_t Size();

 private:
  Result<ClientPtr> GetClient();
  Result<ClientPtr> NewTransportLocked();

  std::mutex mu_;
  int maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
  async::Context ctx_ = async::Context::Background();
  ClientOptions options_;
  std::vector<ClientPtr> clients_;
};

}  // namespace zarvo::trusttunnel
