// The multiplex client: keeps a few sessions, each on a carrier its dialer
// opens to the sentinel destination, and opens every TCP stream or UDP
// association of its owner as a stream of one of them.
//
// Session choice: among the sessions that take new streams the one with
// the fewest; an idle one is always reused; with max-connections set, a
// new one is opened only below that count and while the chosen one has at
// least min-streams; else with max-streams set, a new one once the chosen
// one has that many; else once it has min-streams (8 when neither maximum
// is set). Sessions are opened one at a time, so concurrent first flows
// share one.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/transport/singmux/protocol.h"
#include "engine/transport/singmux/session.h"

namespace zarvo::singmux {

using namespace std::chrono_literals;

struct BrutalOptions {
  bool Enabled = false;
  uint64_t SendBPS = 0;     // bytes per second
  uint64_t ReceiveBPS = 0;  // bytes per second
};

// Opens one carrier to the destination.
using Dialer = std::function<Task<Result<net::ConnPtr>>(async::Context, netip::Destination)>;

struct ClientOptions {
  Dialer Dial;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  BrutalOptions Brutal;
  // Bounds a new session (dial, session set-up, Brutal exchange) and a
  // stream's opening.
  std::chrono::steady_clock::duration TCPTimeout = 5s;
  RandomInt Random = SystemRandom();
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "unknown protocol: <name>" for a protocol it does not speak.
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  explicit Client(ClientOptions opts, Protocol p);

  // A stream to destination, living on the caller's executor.
  Task<Result<net::ConnPtr>> DialContext(async::Context ctx, netip::Destination destination);
  // A UDP association whose datagrams each carry their address; the
  // request names destination.
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, netip::Destination destination);
  // A UDP association fixed to destination.
  Task<Result<net::PacketConnPtr>> DialPacket(async::Context ctx, netip::Destination destination);
  // Closes every session (and with them their streams).
  void Reset();
  size_t NumSessions() const;
  const ClientOptions& Options() const { return opts_; }

 private:
  Task<Result<net::ConnPtr>> OpenStream(async::Context ctx);
  Task<Result<SessionPtr>> Offer(async::Context ctx);
  Task<Result<SessionPtr>> OfferNew(async::Context ctx);
  Task<Result<void>> BrutalExchange(net::ConnPtr carrier, SessionPtr session);

  ClientOptions opts_;
  const Protocol protocol_;
  async::Mutex offer_mu_;
  mutable std::mutex mu_;
  std::list<SessionPtr> sessions_;
};
using ClientPtr = std::shared_ptr<Client>;

// TCP Brutal on the kernel socket under conn at sendBps.
// "brutal: nested multiplexing is not supported" when there is none.
Result<void> SetBrutalOptions(net::Conn* conn, uint64_t sendBps);

// The client end of one stream: the request goes out with the first write
// (or before the first read), the server's status is read before the
// first bytes; a refusal reads as "remote error: <message>". The stream may
// be used from any loop; the connection lives on ex (the flow's; the
// stream's when none is given).
net::ConnPtr NewClientConn(net::ConnPtr stream, StreamRequest request, net::Executor ex = {});
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, StreamRequest request, net::Executor ex = {});

}  // namespace zarvo::singmux
