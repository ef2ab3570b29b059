// The AnyTLS client: carriers (TCP, the TLS or camouflage handshake, the
// authentication preamble in one write) and the pool of sessions that
// carries its streams. A session carries one stream of this client at a
// time; when the stream closes the session goes back to the pool, and the
// newest idle session serves the next stream. A periodic cleanup closes
// sessions idle for too long, keeping a configured number of the newest.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/destination.h"
#include "engine/transport/anytls/session.h"

namespace zarvo::anytls {

using Clock = std::chrono::steady_clock;
// Makes a carrier with its preamble written.
using DialOutFunc = std::function<Task<Result<net::ConnPtr>>(async::Context)>;

// An idle timeout or check interval of 5 s or less (zero too) means 30 s.
Clock::duration EffectiveIdleDuration(Clock::duration d);

struct PoolConfig {
  std::string ClientMetadata;
  Clock::duration IdleSessionCheckInterval{0};
  Clock::duration IdleSessionTimeout{0};
  int MinIdleSession = 0;
  bool DisableReuse = false;
  // The clock of the idle times (tests pass their own).
  std::function<Clock::time_point()> Now;
  // Where the cleanup runs; empty: the engine's runtime.
  net::Executor Executor;
};

class SessionClient : public std::enable_shared_from_this<SessionClient> {
 public:
  // Starts the cleanup routine unless reuse is off.
  static std::shared_ptr<SessionClient> New(DialOutFunc dialOut, PaddingRefPtr padding, PoolConfig cfg);
  ~SessionClient();

  // A stream on the newest idle session or on a new one. Errors: the
  // closed-pipe error after Close, "failed to create session: %w",
  // "failed to create stream: %w".
  Task<Result<StreamPtr>> CreateStream(async::Context ctx);
  // Ends the pool and closes every session. Always succeeds.
  Result<void> Close();

  // The cleanup with the given expiry: the newest MinIdleSession expired
  // sessions stay (their idle time restarts), older expired ones close.
  void IdleCleanupExpTime(Clock::time_point expire);
  void IdleCleanup();

  size_t IdleCount() const;
  size_t SessionCount() const;
  Clock::duration IdleTimeout() const { return idle_timeout_; }
  Clock::duration CheckInterval() const { return check_interval_; }

  SessionClient(DialOutFunc dialOut, PaddingRefPtr padding, PoolConfig cfg);

 private:
  Task<Result<SessionPtr>> CreateSession(async::Context ctx);
  void ReturnToPool(const SessionPtr& s);
  static Task<void> Routine(std::weak_ptr<SessionClient> w, async::Context die, Clock::duration every);

  DialOutFunc dial_out_;
  PaddingRefPtr padding_;
  PoolConfig cfg_;
  Clock::duration idle_timeout_, check_interval_;
  std::pair<async::Context, async::CancelFunc> die_;
  std::atomic<uint64_t> session_counter_{0};
  mutable std::mutex idle_lock_;
  std::map<uint64_t, SessionPtr> idle_;  // key: ~seq, so the newest comes first
  mutable std::mutex sessions_lock_;
  std::map<uint64_t, SessionPtr> sessions_;
};

struct ClientConfig {
  std::string Password;
  PoolConfig Pool;
  // Opens the TCP connection to the server.
  std::function<Task<Result<net::ConnPtr>>(async::Context)> Dial;
  // The carrier's TLS or camouflage handshake over the TCP connection.
  std::function<Task<Result<net::ConnPtr>>(async::Context, net::ConnPtr)> Handshake;
};

// The preamble for a password under a scheme.
std::vector<uint8_t> Preamble(const std::array<uint8_t, 32>& passwordSha256, const PaddingFactory& f);

class Client {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();
  // A stream whose first bytes (one frame) name the destination.
  Task<Result<net::ConnPtr>> CreateProxy(async::Context ctx, netip::Destination destination);
  Result<void> Close();

  const PaddingRefPtr& Padding() const { return padding_; }
  const std::shared_ptr<SessionClient>& Pool() const { return pool_; }

 private:
  static Task<Result<net::ConnPtr>> CreateOutboundTLSConnection(std::shared_ptr<const ClientConfig> cfg,
                                                                std::array<uint8_t, 32> hash,
                                                                PaddingRefPtr padding, async::Context ctx);
  std::shared_ptr<const ClientConfig> cfg_;
  std::array<uint8_t, 32> password_sha256_{};
  PaddingRefPtr padding_;
  std::shared_ptr<SessionClient> pool_;
};

}  // namespace zarvo::anytls
