// The Hysteria (version 1) client: one lazily dialed QUIC connection over
// the carrier the protocol names, authenticated on a control stream; each
// TCP flow on a stream of its own, each UDP association a session whose
// messages travel as QUIC datagrams.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/transport/hysteria/hop.h"
#include "engine/transport/hysteria/obfs.h"
#include "engine/transport/hysteria/protocol.h"
#include "lib/quic/congestion.h"
#include "lib/quic/connection.h"
#include "lib/tls/tlsengine/config.h"

namespace zarvo::quicio {
class Connection;
class Stream;
}  // namespace zarvo::quicio

namespace zarvo::hysteria {

using QuicConnPtr = std::shared_ptr<quicio::Connection>;

// Application close codes of the control exchange.
inline constexpr uint64_t kCloseProtocolError = 1;
inline constexpr uint64_t kCloseAuthError = 2;
inline constexpr size_t kUdpSessionQueue = 1024;

// The carrier by protocol name ("udp"/"" plain, XPlus-obfuscated or
// hopping; "wechat-video"; "faketcp" refused) and QUIC over it, on a
// transport that serves this one connection. The carrier is closed when
// the dial fails.
async::Task<Result<QuicConnPtr>> QUICDial(std::string protocol, std::string server, std::string ports,
                                          tlsengine::Config tls, quic::ConnectionConfig quic,
                                          ObfuscatorPtr obfuscator, std::chrono::nanoseconds hopInterval,
                                          PacketDialerPtr dialer, RandomSource random);

// Sends a UDP message as one datagram or, when the transport refuses it as
// too large, as fragments of its payload limit under a random non-zero
// message ID. On the connection's executor.
Result<void> SendUdpMessage(quicio::Connection& conn, const UdpMessage& m, const RandomSource& random);

// A stream as a flow's connection: Close stops reading and finishes
// sending (FIN after what was written) instead of resetting, so nothing
// written and not yet acknowledged is lost.
net::ConnPtr StreamAsConn(std::shared_ptr<quicio::Stream> s);

// Makes the controller for the rate the server receives at (null keeps
// the transport's).
using CongestionFactory = std::function<std::unique_ptr<quic::CongestionControl>(uint64_t rate)>;

struct ClientConfig {
  std::string ServerAddr;   // host:port
  std::string ServerPorts;  // port hopping, empty for none
  std::string Protocol;     // "udp" (or empty), "wechat-video", "faketcp"
  uint64_t SendBPS = 0, RecvBPS = 0;
  std::vector<uint8_t> Auth;
  CongestionFactory Congestion;  // may be empty
  ObfuscatorPtr Obfuscator;      // may be null
  tlsengine::Config TLS;
  quic::ConnectionConfig Quic;
  std::chrono::nanoseconds HopInterval = std::chrono::seconds(10);
  bool FastOpen = false;
  RandomSource Random;  // empty: the system's
  // How long the control stream may take to open.
  std::chrono::nanoseconds ControlTimeout = std::chrono::seconds(10);
};

class UdpSession;
struct SessionMap;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();

  async::Task<Result<net::ConnPtr>> DialTCP(std::string host, uint16_t port, PacketDialerPtr dialer);
  // A UDP session: ReadFrom reports the source as the server named it (an
  // IP or a name); WriteTo sends to a destination, fragmenting when the
  // datagram is too large.
  async::Task<Result<net::PacketConnPtr>> DialUDP(PacketDialerPtr dialer);
  Result<void> Close();

  // The current connection (tests).
  QuicConnPtr Connection() const;

 private:
  struct Session;
  async::Task<Result<void>> Connect(PacketDialerPtr dialer);
  async::Task<Result<std::shared_ptr<quicio::Stream>>> OpenStream(PacketDialerPtr dialer);
  static async::Task<void> ReceiveDatagrams(std::weak_ptr<Client> self, QuicConnPtr conn,
                                            std::shared_ptr<SessionMap> sessions);

  ClientConfig cfg_;
  async::Mutex reconnect_;
  // Guards conn_, sessions_ and closed_ for readers outside the reconnect
  // lock; written only while it is held.
  mutable std::mutex mu_;
  QuicConnPtr conn_;
  std::shared_ptr<SessionMap> sessions_;
  bool closed_ = false;
};

}  // namespace zarvo::hysteria
