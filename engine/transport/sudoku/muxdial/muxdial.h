// The Sudoku multiplex session bound to the protocol: a client announces it
// with the start message on a handshaken connection, and every stream names
// its destination in its open frame (one address in the protocol's form).
// The dialer keeps one client session per outbound, shares it among all
// dials, and once used keeps it connected in the background.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/transport/sudoku/multiplex/session.h"

namespace zarvo::sudokumuxdial {

using async::Context;
using net::Task;

class MultiplexClient {
 public:
  // Writes the start message, then makes the client session. Never closes
  // the connection; on failure its caller does.
  static Task<Result<std::shared_ptr<MultiplexClient>>> Start(Context ctx, net::ConnPtr c);
  // A stream to target ("host:port"), opened on the session's executor.
  Task<Result<net::ConnPtr>> Dial(Context ctx, std::string target);
  void Close();
  bool IsClosed() const;
  // Ends when the session ends.
  const async::Context& Done() const;

  // ex: the executor of the connection beneath, where the session writes.
  MultiplexClient(std::shared_ptr<sudokumux::Session> s, net::Executor ex)
      : sess_(std::move(s)), ex_(std::move(ex)) {}

 private:
  std::shared_ptr<sudokumux::Session> sess_;
  net::Executor ex_;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

class MultiplexServer {
 public:
  struct Accepted {
    std::shared_ptr<sudokumux::Stream> stream;
    std::string target;
  };
  // The next stream and its target. A stream whose open payload is no
  // address is closed and its decoding error returned (an empty payload
  // reads as the end of the stream).
  Task<Result<Accepted>> AcceptTCP();
  void Close();

  explicit MultiplexServer(std::shared_ptr<sudokumux::Session> s) : sess_(std::move(s)) {}

 private:
  std::shared_ptr<sudokumux::Session> sess_;
};
Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(net::ConnPtr c);

// Dials the server and completes the handshake; no session message sent.
using MultiplexBaseDialer = std::function<Task<Result<net::ConnPtr>>(Context)>;

class MultiplexDialer : public std::enable_shared_from_this<MultiplexDialer> {
 public:
  static Result<std::shared_ptr<MultiplexDialer>> New(MultiplexBaseDialer dial);
  // A stream to target on the shared session; two attempts when sessions
  // die under the dial.
  Task<Result<net::ConnPtr>> Dial(Context ctx, std::string target);
  // Keeps a session connected until ctx ends or the dialer closes
  // (back-off 250 ms doubling to 5 s after failed creations; 250 ms after
  // a session ended).
  Task<void> Maintain(Context ctx);
  // Stops maintenance and any creation, and closes the kept session. Later
  // dials fail with "use of closed network connection".
  void Close();
  // Close, then waits until the maintenance task has ended.
  Task<void> CloseAsync();

  // For tests: the retry waits (250 ms and 5 s by default).
  void SetBackoffForTest(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    first_ = first;
    max_ = max;
  }

  explicit MultiplexDialer(MultiplexBaseDialer dial) : dialBase_(std::move(dial)) {}

 private:
  Task<Result<MultiplexClientPtr>> getOrCreateClient(Context ctx);
  Task<Result<MultiplexClientPtr>> createClient(Context ctx);
  void discardClient(const MultiplexClientPtr& c);
  void startMaintaining();
  static Task<void> RunMaintain(std::shared_ptr<MultiplexDialer> self, Context ctx);

  MultiplexBaseDialer dialBase_;
  std::chrono::milliseconds first_{250}, max_{5000};
  std::mutex mu_;
  bool creating_ = false;
  std::optional<std::pair<Context, async::CancelFunc>> createDone_;
  std::optional<async::CancelFunc> createStop_;
  MultiplexClientPtr client_;
  std::optional<async::CancelFunc> maintainStop_;
  std::optional<std::pair<Context, async::CancelFunc>> maintainDone_;
  bool closed_ = false;
};
using MultiplexDialerPtr = std::shared_ptr<MultiplexDialer>;

// Waits until either context ends: true when `signal` ended first or both
// had, false when ctx ended while signal had not.
Task<bool> WaitEither(Context signal, Context ctx);

}  // namespace zarvo::sudokumuxdial
