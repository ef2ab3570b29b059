// The ShadowQUIC client and server over QUIC connections (the JLS layer
// under them is the dialer's and the listener's): one bidirectional stream
// per TCP flow, one per UDP association (udp.h), the extension channel
// with the Brutal bandwidth negotiation and the statistics query.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/async/mutex.h"
#include "engine/constant/adapters.h"
#include "engine/transport/shadowquic/udp.h"
#include "lib/quic/endpoint.h"
#include "lib/quic/io/io.h"

namespace zarvo::quicio {
class Endpoint;
}

namespace zarvo::shadowquic {

const Error& ErrDialNil();             // "shadowquic: dial function is nil"
const Error& ErrBrutalNegotiation();  // "shadowquic: brutal negotiation failed"

// The client's sending rate after the server's answer: its own bound when
// the server sent 0, else the smaller of both; nothing (BBR) when the
// server uses BBR or the rate is 0.
std::optional<uint64_t> ClientBrutalRate(uint64_t sendBPS, uint64_t serverBPS, bool serverBBR);

// The server's choice for a client asking for clientBPS: nothing (BBR) or
// a Brutal rate; ErrBrutalNegotiation when it must not answer.
struct ServerBrutal {
  std::optional<uint64_t> rate;  // nothing: BBR (answer flag 1)
};
Result<ServerBrutal> ServerBrutalChoice(uint64_t receiveBPS, uint64_t sendBPS, bool ignoreClientBandwidth,
                                        uint64_t clientBPS);

// Installs Brutal at rate (the second sender: 1,280-byte datagrams); 0
// installs nothing.
void SetBrutalCongestionController(quicio::Connection& qc, uint64_t rate);

using QuicConnPtr = std::shared_ptr<quicio::Connection>;

struct ClientOption {
  std::function<net::Task<Result<QuicConnPtr>>(async::Context)> Dial;
  bool UDPOverStream = false;
  std::string CongestionController;
  uint64_t SendBPS = 0;
  uint64_t ReceiveBPS = 0;
  int CWND = 0;
  std::string BBRProfile;
  // The negotiation's time limit.
  std::chrono::steady_clock::duration NegotiationTimeout = std::chrono::seconds(10);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOption o) : opt_(std::move(o)) {}

  // A TCP flow to the metadata's destination: the stream carries the flow
  // right after the request (no answer to wait for).
  net::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, constant::MetadataPtr m);
  // A UDP association; every datagram names its own destination.
  net::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, constant::MetadataPtr m);
  // Final: closes the connection ("client closed", code 0).
  Result<void> Close();

  // The connection state in use (a test looks at it); none before the
  // first use.
  std::shared_ptr<ConnState> Current();

 private:
  // The live connection, dialled under the dial lock when there is none:
  // concurrent first uses share one dial.
  net::Task<Result<std::shared_ptr<ConnState>>> GetConn(async::Context ctx);
  static net::Task<void> Negotiate(std::shared_ptr<ConnState> state, ClientOption opt);

  ClientOption opt_;
  async::Mutex dialMu_;
  std::mutex mu_;
  std::shared_ptr<ConnState> conn_;
  bool closed_ = false;
};

struct ServerOption {
  // Takes a TCP flow (an error: the server closes the stream).
  std::function<Result<void>(net::ConnPtr conn, socks5::Addr target, std::string user)> HandleTcpFn;
  // Takes one UDP packet; its result is not used.
  std::function<Result<void>(socks5::Addr target, constant::UDPPacketPtr packet, std::string user)> HandleUdpFn;
  quic::EndpointConfig Endpoint;
  std::string CongestionController;
  uint64_t SendBPS = 0;
  uint64_t ReceiveBPS = 0;
  bool IgnoreClientBandwidth = false;
  int CWND = 0;
  std::string BBRProfile;
  // The user the connection's handshake authenticated (the JLS layer's),
  // or "" for none; no function: none.
  std::function<std::string(quicio::Connection&)> UserOf;
  // Takes the attempts whose hello the TLS settings refused without an
  // alert (JLS: to the upstream); none: they are closed.
  quicio::HandOff HandOff;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on pc (owned from now on); connections move to the executors
  // connectionExecutor names once their handshake is done.
  static std::shared_ptr<Server> NewServer(ServerOption o, net::PacketConnPtr pc,
                                           std::function<net::Executor()> connectionExecutor = {});
  // Accepts until Close; returns the accept error.
  net::Task<Result<void>> Serve();
  void Close();
  netip::AddrPort Addr() const;

 private:
  static net::Task<void> HandleConnection(std::shared_ptr<Server> self, std::shared_ptr<ConnState> state);
  static net::Task<void> HandleStream(std::shared_ptr<Server> self, std::shared_ptr<ConnState> state,
                                      std::shared_ptr<quicio::Stream> s, std::string user);
  static net::Task<void> HandleAssociation(std::shared_ptr<Server> self, std::shared_ptr<Association> a,
                                           std::string user, uint64_t serial);
  static net::Task<void> HandleExtension(std::shared_ptr<Server> self, std::shared_ptr<ConnState> state,
                                         std::shared_ptr<quicio::Stream> s);

  ServerOption opt_;
  std::shared_ptr<quicio::Endpoint> ep_;
  std::atomic<uint64_t> serial_{0};
};

}  // namespace zarvo::shadowquic
