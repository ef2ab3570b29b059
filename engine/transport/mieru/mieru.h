// The mieru client and server objects: a stored configuration, started and
// stopped many times. The client opens one session per flow on a pool of
// underlays to the server; the server accepts underlays on its port
// bindings, authenticates them and hands out (session, request) pairs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/auth_hold.h"
#include "engine/common/net/conn.h"
#include "engine/transport/mieru/packet_underlay.h"
#include "engine/transport/mieru/protocol.h"
#include "engine/transport/mieru/underlay.h"

namespace zarvo::mieru {

enum class TransportProtocol { kUDP = 1, kTCP = 2 };
enum class MultiplexingLevel { kDefault = 0, kOff = 1, kLow = 2, kMiddle = 3, kHigh = 4 };
enum class HandshakeMode { kDefault = 0, kStandard = 1, kNoWait = 2 };

// Sessions one underlay carries at most, by level.
size_t SessionsPerUnderlay(MultiplexingLevel l);

struct PortBinding {
  int port = 0;           // one port, or
  std::string portRange;  // "begin-end"
  TransportProtocol protocol = TransportProtocol::kTCP;
};
// The ports of a binding; fails on a malformed range.
Result<std::vector<uint16_t>> BindingPorts(const PortBinding& b);

using StreamDialer =
    std::function<Task<Result<net::ConnPtr>>(async::Context, std::string network, std::string address)>;
using PacketDialer = std::function<Task<Result<net::PacketConnPtr>>(async::Context, std::string network,
                                                                    std::string laddr, std::string raddr)>;
using Resolver = std::function<Task<Result<std::vector<netip::Addr>>>(async::Context, std::string network,
                                                                      std::string host)>;
using Clock = std::function<int64_t()>;  // Unix seconds

struct ServerEndpoint {
  std::string ipAddress;   // set when the server is an IP
  std::string domainName;  // else this
  std::vector<PortBinding> bindings;
};

struct ClientConfig {
  std::string profileName;
  std::string user;
  std::string password;
  std::vector<ServerEndpoint> servers;
  std::optional<MultiplexingLevel> multiplexing;
  std::optional<HandshakeMode> handshakeMode;
  std::optional<TrafficPattern> pattern;
  // The dialer gets "host:port" with the name unresolved.
  bool dialerResolvesNames = false;
  StreamDialer dialer;
  PacketDialer packetDialer;
  Resolver resolver;
  Clock now;
};

// A flow's destination: network "tcp", "udp" or "all"; a name, else an IP.
struct NetAddrSpec {
  std::string network;
  std::string fqdn;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  std::string String() const;
};

class Client {
 public:
  Result<void> Store(ClientConfig c);
  Result<ClientConfig> Load() const;
  Result<void> Start();
  Result<void> Stop();
  bool IsRunning() const;
  // A CONNECT session to dst ("udp" network: a UDP association).
  Task<Result<net::ConnPtr>> DialContext(async::Context ctx, NetAddrSpec dst);
  // Underlays open now; for tests.
  size_t NumUnderlays() const;

 private:
  struct Running;
  static Task<Result<std::shared_ptr<Underlay>>> Pick(std::shared_ptr<Running> r, async::Context ctx,
                                                      size_t target);
  static Task<Result<std::shared_ptr<PacketUnderlay>>> PickPacket(std::shared_ptr<Running> r,
                                                                  async::Context ctx, size_t target);
  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  std::shared_ptr<Running> running_;
};

struct ServerUser {
  std::string name;
  std::string password;
};

using ListenFn = std::function<Result<std::shared_ptr<net::Listener>>(std::string address)>;
using ListenPacketFn = std::function<Result<net::PacketConnPtr>(std::string address)>;

struct ServerConfig {
  std::vector<PortBinding> bindings;
  std::vector<ServerUser> users;
  TrafficPattern pattern;
  bool userHintIsMandatory = false;
  std::string tcpIdleTimeout;  // "<n>s", empty for the default
  std::string listenIP = "0.0.0.0";
  ListenFn listen;
  ListenPacketFn listenPacket;
  Clock now;
  // Holds TCP underlays until they authenticate (one for all the ports);
  // none: a hold whose deadline is the idle time-out.
  std::shared_ptr<net::AuthHold> hold;
};

// How long a silent or refused underlay is kept reading by default.
inline constexpr std::chrono::seconds kDefaultIdle{60};

// A session of either transport, its request and the user it
// authenticated as.
struct Accepted {
  net::ConnPtr conn;
  Request request;
  std::string user;
};

class Server {
 public:
  Server();
  ~Server();
  Result<void> Store(ServerConfig c);
  Result<void> Start();
  Result<void> Stop();
  bool IsRunning() const;
  // The next authenticated session; fails once the server stopped.
  Task<Result<Accepted>> Accept();
  std::vector<netip::AddrPort> Addrs() const;
  // Where the accept loop of a running server belongs.
  std::optional<net::Executor> AcceptExecutor() const;

  struct State;

 private:
  mutable std::mutex mu_;
  std::optional<ServerConfig> config_;
  std::shared_ptr<State> st_;
};

// The datagrams of a UDP association inside a session: each one as
// 0x00 || 2-byte length || datagram || 0xFF. The datagrams themselves are
// in the SOCKS5 UDP request form.
std::vector<uint8_t> EncapsulateDatagram(ConstBytes d);
class DatagramReader {
 public:
  void Feed(ConstBytes b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // A whole datagram, nothing for more bytes, or the framing error.
  Result<std::optional<std::vector<uint8_t>>> Next();

 private:
  std::vector<uint8_t> buf_;
};

// The packet view of an association's session: ReadFrom gives one
// datagram (in SOCKS5 UDP form, from the session's remote address), WriteTo
// sends one. Writes are not ordered against each other: wrap it.
net::PacketConnPtr NewAssociation(net::ConnPtr session);
// The client's view: WriteTo puts the destination in the SOCKS5 UDP form,
// ReadFrom takes it off and reports it as the sender.
net::PacketConnPtr NewUDPAssociation(net::ConnPtr session);

}  // namespace zarvo::mieru
