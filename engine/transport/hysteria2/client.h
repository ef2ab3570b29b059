// The Hysteria 2 client: one lazily dialed QUIC connection, authenticated
// by an HTTP/3 request; each TCP flow on a stream of its own, each UDP
// session a session ID whose messages travel as QUIC datagrams.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/hysteria2/udp.h"

namespace zarvo::h3 {
class ClientConn;
}

namespace zarvo::hysteria2 {

// Opens the QUIC connection (carrier, TLS with ALPN "h3", QUIC settings
// with datagrams on are the caller's).
using DialFunc = std::function<net::Task<Result<QuicConnPtr>>(async::Context ctx)>;
// Installs a controller on a connection (on its executor).
using CongestionHook = std::function<void(quicio::Connection& conn)>;

struct ClientConfig {
  DialFunc Dial;
  std::string Password;
  // Bytes per second; 0 unknown.
  uint64_t SendBPS = 0, RecvBPS = 0;
  // The BBR setter: used when the send rate is unknown or the server says
  // "auto". Empty keeps the transport's controller.
  CongestionHook SetBBR;
  RandomSource Random;  // empty: the system's
  // The authentication exchange's bound (0: 10 s).
  std::chrono::nanoseconds HandshakeTimeout{0};
  // The largest datagram a UDP message goes in before it is fragmented
  // (0: the connection's limit).
  size_t MaxUDPMessage = 0;
};

// The rate the client sends at: min(up, the server's receive rate), or
// nothing (BBR) for an unknown up or "auto".
std::optional<uint64_t> BrutalRate(uint64_t up, const AuthResponse& server);

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();

  // A stream to addr ("host:port"); "remote error: %s" when the server
  // refuses.
  net::Task<Result<net::ConnPtr>> DialTCP(async::Context ctx, std::string addr);
  // A UDP session; "UDP not enabled" when the server does not offer it.
  net::Task<Result<net::PacketConnPtr>> ListenUDP(async::Context ctx);
  // Closes the connection with reason; later calls fail.
  void Close(std::string reason);

  // The current connection and what the server answered (tests).
  QuicConnPtr Connection() const;
  AuthResponse ServerInfo() const;

 private:
  struct Live {
    QuicConnPtr conn;
    std::shared_ptr<h3::ClientConn> h3;
    AuthResponse info;
    SessionTablePtr sessions;
  };
  net::Task<Result<Live>> Current(async::Context ctx);
  net::Task<Result<Live>> Connect(async::Context ctx);
  static net::Task<void> Forget(std::weak_ptr<Client> weak, QuicConnPtr conn);

  ClientConfig cfg_;
  async::Mutex reconnect_;
  mutable std::mutex mu_;
  std::optional<Live> live_;
  std::atomic<uint32_t> nextSession_{0};
  bool closed_ = false;
  std::string closeReason_;
};

}  // namespace zarvo::hysteria2
