// Connection reuse of the split tunnel's HTTP client: connections to the
// tunnel server prepared ahead of need (TCP, or TCP and TLS) while a
// session authorization is under way, handed to the HTTP transport's dials,
// and the retry rules of the tunnel's requests.
//
// One limiter bounds the prepared connections of the whole process (being
// dialled or waiting in a pool) at 64; taking a slot never waits. A
// prepared connection expires 4 s after its dial finished; however it
// leaves its pool (taken, expired, cleared, closed) its slot goes back
// exactly once.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/transport/sudoku/tunnel/tunnel.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::sudokutunnel {

inline constexpr std::chrono::seconds kPreparedExpiry{4};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
inline constexpr size_t kPreconnectSlots = 64;

class PreconnectLimiter {
 public:
  explicit PreconnectLimiter(size_t slots) : free_(slots) {}
  // A slot when one is free; never waits.
  bool TryAcquire();
  void Release();
  size_t Free() const;

 private:
  mutable std::mutex mu_;
  size_t free_;
};
// The one limiter of the process.
std::shared_ptr<PreconnectLimiter> ProcessPreconnectLimiter();

class PreparedConnPool : public std::enable_shared_from_this<PreparedConnPool> {
 public:
  using Dial = std::function<Task<Result<net::ConnPtr>>(async::Context)>;
  explicit PreparedConnPool(std::shared_ptr<PreconnectLimiter> limiter) : limiter_(std::move(limiter)) {}

  // Dials up to target connections (minus those ready or pending) on ex;
  // done runs once every dial has ended.
  void Fill(const net::Executor& ex, async::Context ctx, int target, Dial dial, std::function<void()> done);
  // The oldest ready connection that has not expired; waits while dials are
  // pending. Nothing (and no error) when none is ready or pending.
  Task<Result<net::ConnPtr>> Take(async::Context ctx);
  // Empties the pool for good: later fills do nothing, late dials close.
  void Close();
  // Empties the pool, which stays usable.
  void ClearIdle();

  size_t Ready() const;
  size_t Pending() const;

 private:
  struct Prepared {
    net::ConnPtr conn;
    std::chrono::steady_clock::time_point expiresAt;
    uint64_t id;
  };
  static Task<void> DialOne(std::shared_ptr<PreparedConnPool> self, async::Context ctx, Dial dial,
                            std::shared_ptr<int> left, std::shared_ptr<std::function<void()>> done);
  static Task<void> Expire(std::shared_ptr<PreparedConnPool> self, uint64_t id,
                           std::chrono::steady_clock::time_point at);
  void Empty(bool closeForGood);

  std::shared_ptr<PreconnectLimiter> limiter_;
  mutable std::mutex mu_;
  std::deque<Prepared> ready_;
  size_t pending_ = 0;
  bool closed_ = false;
  uint64_t nextId_ = 1;
  async::Notifier changed_;
};

// Dials for the HTTP transport: prepared connections first, then fresh
// ones through the caller's dial function (the outbound's dialer), to the
// server's real address, with TLS when the tunnel runs over it.
class PreconnectDialer : public std::enable_shared_from_this<PreconnectDialer> {
 public:
  PreconnectDialer(std::string dialAddr, ssl::ConfigPtr tls, DialFunc dial,
                   std::shared_ptr<PreparedConnPool> pool)
      : dialAddr_(std::move(dialAddr)),
        tls_(std::move(tls)),
        dial_(std::move(dial)),
        pool_(std::move(pool)) {}

  // Prepares n connections under a context that keeps only ctx's deadline
  // (at most 4 s); the returned function abandons dials still running.
  std::function<void()> Preconnect(const net::Executor& ex, const async::Context& ctx, int n);
  Task<Result<net::ConnPtr>> Dial(async::Context ctx);
  Task<Result<net::ConnPtr>> DialFresh(async::Context ctx);
  void Close() { pool_->Close(); }
  void ClearIdle() { pool_->ClearIdle(); }
  const std::shared_ptr<PreparedConnPool>& pool() const { return pool_; }

 private:
  std::string dialAddr_;
  ssl::ConfigPtr tls_;
  DialFunc dial_;
  std::shared_ptr<PreparedConnPool> pool_;
};

// A response status other than the one expected: "bad status: 503 Service
// Unavailable".
struct HTTPStatusError {
  int code = 0;
  std::string status;
};
Error NewHTTPStatusError(int code, std::string status);

// An error of the dial function (the connection was never made).
bool IsDialError(const Error& e);
// Marks e as a dial error, its text unchanged.
Error DialError(Error e);
bool IsRetryableHTTPTransportError(const Error& e);

// Waits delay, or less when stop ends first (then the stop error or the
// closed-pipe error).
Task<Result<void>> WaitRetry(async::Context stop, std::function<Error()> stopErr,
                             std::chrono::steady_clock::duration delay);
// Runs op until it succeeds or fails with an error that is neither a dial
// error nor retryable; between tries delay doubles up to max. Without a
// count limit while stop has not ended.
Task<Result<void>> RetryPersistent(async::Context stop, std::function<Error()> stopErr,
                                   std::chrono::steady_clock::duration initial,
                                   std::chrono::steady_clock::duration max,
                                   std::function<Task<Result<void>>()> op);

}  // namespace zarvo::sudokutunnel
