// The realm client, both ends: a server registers its public addresses
// under a realm name at a rendezvous server, keeps the registration alive
// and answers the punch events of its event stream; a client learns its
// own public addresses through STUN, asks the rendezvous server to
// connect, and both punch towards each other from the very sockets QUIC
// then runs on (connect, then dial). The STUN binding client and the
// punch datagram are ours; layouts in README.md.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/roundtrip.h"
#include "engine/transport/hysteria2/protocol.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::hysteria2 {

// ---- STUN (RFC 5389), the Binding method only ------------------------------

inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
using STUNTransactionID = std::array<uint8_t, 12>;

// A Binding request without attributes.
std::vector<uint8_t> STUNBindingRequest(const STUNTransactionID& id);
// Whether b is framed as a STUN message: the two top bits clear, the magic
// cookie, a length that fills the rest in steps of four.
bool IsSTUN(net::ConstBytes b);
struct STUNBinding {
  STUNTransactionID id{};
  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS; nothing in an error response.
  std::optional<netip::AddrPort> mapped;
};
// A Binding success or error response; nothing for anything else or a
// malformed one (attributes cut short, an address of a wrong length).
std::optional<STUNBinding> ParseSTUNBinding(net::ConstBytes b);

// ---- the punch datagram -----------------------------------------------------

inline constexpr size_t kPunchSize = 32;
// 16 bytes of salt, then the first 16 bytes of BLAKE2b keyed by the 32
// obfs bytes over "hysteria2 punch" ‖ nonce (16 bytes) ‖ salt. Both peers
// send the same form; nothing in it is readable without the obfs value.
std::vector<uint8_t> PunchPacket(net::ConstBytes nonce, net::ConstBytes obfs, net::ConstBytes salt);
bool IsPunchPacket(net::ConstBytes packet, net::ConstBytes nonce, net::ConstBytes obfs);

// Lower-case hex, and back (nothing for an odd length or a non-hex digit).
std::string HexEncode(net::ConstBytes b);
std::optional<std::vector<uint8_t>> HexDecode(std::string_view s);

// ---- the socket shared by STUN, punching and QUIC ---------------------------

// A UDP socket wrapper that takes STUN responses and punch datagrams out
// of the stream of packets (QUIC, or Salamander above it, never sees them)
// and passes everything else on. Whoever reads it (the QUIC endpoint, or
// the client before QUIC starts) drives the interception.
class RealmConn final : public net::PacketConn {
 public:
  explicit RealmConn(net::PacketConnPtr inner);

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;
  net::PacketConn* Upstream() const override { return inner_.get(); }

  // Reads one datagram for a caller that reads nothing else (the client
  // before QUIC owns the socket): true when it was taken out, false when
  // it was dropped.
  net::Task<Result<bool>> ReadOne(net::Bytes buf);
  // A Binding response of this transaction seen so far.
  std::optional<STUNBinding> TakeBinding(const STUNTransactionID& id);
  // Punches of this attempt are taken from now on; the first sender seen.
  void ExpectPunch(std::vector<uint8_t> nonce, std::vector<uint8_t> obfs);
  std::optional<netip::AddrPort> PunchedFrom(const std::vector<uint8_t>& nonce) const;
  // Signalled at every packet taken out.
  const async::Notifier& Changed() const { return changed_; }

 private:
  bool Intercept(net::ConstBytes b, const netip::Destination& from);

  net::PacketConnPtr inner_;
  mutable std::mutex mu_;
  std::vector<STUNBinding> bindings_;  // a few, waiting for their asker
  struct Attempt {
    std::vector<uint8_t> nonce, obfs;
    std::optional<netip::AddrPort> from;
  };
  std::vector<Attempt> attempts_;  // the latest few
  async::Notifier changed_;
};
using RealmConnPtr = std::shared_ptr<RealmConn>;

// ---- configuration ------------------------------------------------------------

// The realm client's waits (the tests shorten them).
struct RealmTimers {
  // Between heartbeats: a third of the rendezvous server's 60 s lifetime.
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds(20);
  // After a failed registration or a lost event stream.
  std::chrono::nanoseconds Retry = std::chrono::seconds(5);
  // Per STUN server; the request is sent again halfway.
  std::chrono::nanoseconds STUNTimeout = std::chrono::seconds(3);
  // How long the client waits for the server's punch before it dials the
  // first address anyway, and how often punches go out meanwhile (the
  // server sends PunchRounds of them at that pace).
  std::chrono::nanoseconds PunchWait = std::chrono::seconds(2);
  std::chrono::nanoseconds PunchEvery = std::chrono::milliseconds(200);
  int PunchRounds = 5;
};

// Host names of STUN servers; the engine's resolver for proxy servers.
using LookupFunc =
    std::function<net::Task<Result<std::vector<netip::Addr>>>(async::Context ctx, std::string host)>;

struct RealmConfig {
  std::string ServerURL;  // http(s)://host[:port][/prefix]
  std::string Token;      // the realm token
  std::string RealmID;
  std::vector<std::string> STUNServers;  // host:port (3478 when the port is left out)
  http::RoundTripperPtr HTTP;            // reaches ServerURL's host
  LookupFunc Lookup;                     // empty: IP literals only
  RandomSource Random;                   // empty: the system's
  RealmTimers Timers;
};

// The TLS client settings of an https rendezvous server: server name,
// verification, ALPN, then the shared routine (pin, name check, client
// key pair).
struct RealmTLSOptions {
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
};
Result<ssl::ConfigPtr> RealmTLS(const RealmTLSOptions& o);

// An HTTP/1.1 client for serverURL's host: dial opens the stream to
// "host:port" (the outbound's dialer, or a flow through the tunnel), TLS
// with tls for https (server name: its own, else the URL's host). "parse
// realm server URL: %s" / "unsupported realm server URL scheme: %s".
using StreamDialFunc =
    std::function<net::Task<Result<net::ConnPtr>>(async::Context ctx, std::string address)>;
Result<http::RoundTripperPtr> RealmHTTPClient(const std::string& serverURL, StreamDialFunc dial,
                                              ssl::ConfigPtr tls);

// ---- the client: connect, then dial -------------------------------------------

struct RealmPath {
  RealmConnPtr Conn;       // owns the socket; QUIC runs on it next
  netip::AddrPort Server;  // the server address that punched back, else its first
  bool Punched = false;
  std::vector<std::string> ServerAddresses;
};

// Learns the socket's public addresses through STUN, asks the rendezvous
// server to connect (a fresh nonce and obfs value), punches towards the
// addresses it answers and waits a little for the server's punch. The
// socket is closed on failure. Errors: "hysteria2: realm: %w".
net::Task<Result<RealmPath>> RealmConnect(async::Context ctx, RealmConfig cfg, net::PacketConnPtr socket);

// ---- the server: register, heartbeat, follow the events ---------------------

// One registration for the sockets of a server. Start it once the sockets
// are being read (the QUIC endpoints drive STUN and punches on them).
class RealmAgent : public std::enable_shared_from_this<RealmAgent> {
 public:
  RealmAgent(RealmConfig cfg, std::vector<RealmConnPtr> sockets);
  ~RealmAgent();
  void Start(const net::Executor& ex);
  // Stops the tasks and deregisters (best effort).
  void Close();

  // What the agent stands at (tests).
  std::string Session() const;
  int Registrations() const;
  int Heartbeats() const;
  int Punches() const;

 private:
  static net::Task<void> Run(std::shared_ptr<RealmAgent> self);
  static net::Task<void> HeartbeatLoop(std::shared_ptr<RealmAgent> self, std::string session,
                                       async::Context ctx, async::CancelFunc lost);
  static net::Task<void> Punch(std::shared_ptr<RealmAgent> self, std::string session,
                               std::vector<std::string> to, std::string nonce, std::string obfs);
  net::Task<std::vector<std::string>> Learn(async::Context ctx);

  RealmConfig cfg_;
  std::vector<RealmConnPtr> sockets_;
  net::Executor ex_;
  async::Context life_ = async::Context::Background();
  async::CancelFunc stop_;
  mutable std::mutex mu_;
  std::string session_;
  std::vector<std::string> addresses_;
  bool closing_ = false;
  int registrations_ = 0, heartbeats_ = 0, punches_ = 0;
};

}  // namespace zarvo::hysteria2
