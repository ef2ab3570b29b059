// The server side of a QUIC endpoint without I/O: routes each datagram to
// its connection by destination ID, creates connections for new clients'
// Initials, answers unknown versions with Version Negotiation, asks for
// address validation with Retry by policy, refuses new clients past its
// bounds (CONNECTION_REFUSED), hands clients whose ClientHello it refuses
// to another server, and answers packets for unknown connections with
// stateless resets (rate limited).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "lib/quic/address_validation.h"
#include "lib/quic/connection.h"
#include "lib/quic/early_data.h"
#include "lib/quic/hand_off.h"
#include "lib/quic/stateless_reset.h"

namespace zarvo::quic {

enum class RetryPolicy : uint8_t { Never, Always, UnderLoad };

struct EndpointConfig {
  ConnectionConfig connection;
  tlsengine::ServerConfig tls;
  RetryPolicy retry = RetryPolicy::Never;
  // Connections still in their handshake: past `retry_above` Retry is sent
  // under RetryPolicy::UnderLoad; at `max_handshakes`, or with
  // `max_accept_queue` connections waiting for the driver's Accept
  // (SetAcceptQueueLength), a new client's Initial is answered with a
  // CONNECTION_CLOSE (CONNECTION_REFUSED) in an Initial packet, statelessly
  // and smaller than the Initial (rate limited like stateless resets).
  size_t retry_above = 64;
  size_t max_handshakes = 1024;
  size_t max_accept_queue = 128;
  // Hand-off: a ClientHello that tls.on_client_hello refuses without an
  // alert is not answered; every datagram of that attempt (as received, in
  // order) and every later one from the client's address goes to the
  // hand-off (Outcome::HandOff) instead. An attempt keeps at most
  // `hand_off_buffer` bytes of datagrams until its ClientHello is in (past
  // that they are not kept: to the hand-off they are lost, which the
  // client recovers from); at most `hand_off_addresses` addresses are
  // remembered (the least recently heard goes first), each until nothing
  // came from it for `hand_off_idle`. The driver sets `hand_off` when its
  // Listen is given a HandOff.
  bool hand_off = false;
  size_t hand_off_buffer = 8 * 1024;
  size_t hand_off_addresses = 1024;
  Duration hand_off_idle = 60'000 * kMillisecond;
  // Every connection hands its client a NEW_TOKEN token once the handshake
  // is complete; the client's next connection from the same IP within 24 h
  // is validated by it (no Retry, no amplification limit).
  bool issue_tokens = true;
  // The driver's Accept hands out a connection as soon as its 0-RTT data is
  // accepted (the handshake still running; Connection::HandshakeComplete
  // resumes once it is done) rather than at the end of the handshake.
  bool accept_early = false;
  // Keys of tokens and stateless resets (random unless given, so resets
  // survive a restart only with a configured key).
  std::optional<std::array<uint8_t, 32>> token_key, reset_key;
};

class ServerEndpoint {
 public:
  ServerEndpoint(EndpointConfig cfg, const std::array<uint8_t, 32>& seed);
  ~ServerEndpoint();

  struct Outcome {
    enum Kind : uint8_t { Drop, Reply, Existing, New, HandOff };
    Kind kind = Drop;
    std::vector<uint8_t> reply;  // Reply: send this back to the sender
    // Existing, New: it already took the datagram. HandOff: the refused
    // connection, ended and no longer routed to (the caller removes it),
    // or none when it never left the endpoint.
    Connection* conn = nullptr;
    // HandOff: datagrams from the sender for the hand-off, in order.
    std::vector<std::vector<uint8_t>> hand_off;
  };
  // A datagram from a client; address: its IP's bytes followed by its
  // port's two (Retry tokens bind to all of it, NEW_TOKEN tokens to the IP;
  // a connection follows a client whose address changed).
  Outcome Receive(MutableBytes datagram, ConstBytes address, Time now);
  // The connection is done: its IDs are forgotten and it is handed back
  // (dropping the result destroys it).
  std::unique_ptr<Connection> Remove(Connection* c);
  // Hands ownership of a connection to the caller while the endpoint keeps
  // routing to it; the caller calls Remove before destroying it.
  std::unique_ptr<Connection> Detach(Connection* c);
  size_t Connections() const { return conns_.size(); }
  // Connections whose handshake has not completed yet.
  size_t Handshaking();
  // c goes on elsewhere (another thread) before its handshake completed:
  // the endpoint no longer looks at it, and counts it as handshaking until
  // HandshakeEnded says its handshake completed or it ended. False when
  // its handshake is no longer counted.
  bool ReleaseHandshake(Connection* c);
  void HandshakeEnded();
  // The driver's count of connections waiting for its Accept.
  void SetAcceptQueueLength(size_t n) { accept_queue_ = n; }
  size_t HandedOffAddressCount() const { return handed_off_.Size(); }
  const EndpointConfig& Config() const { return cfg_; }

 private:
  Outcome Reset(ConstBytes dcid, size_t trigger, Time now);
  // The stateless CONNECTION_REFUSED answer to a client's Initial (nothing
  // when it does not open or the rate limit says no).
  Outcome Refuse(const Header& h, MutableBytes datagram, Time now);
  Outcome HandOffDatagram(ConstBytes datagram);
  // Hands the datagram to c, keeping a copy while its hand-off is still
  // possible; the outcome of the connection's ClientHello.
  Outcome Deliver(Connection* c, MutableBytes datagram, ConstBytes address, Time now, Outcome::Kind kind);
  // Routes the IDs the connection issued since, and forgets those retired.
  void Route(Connection* c);
  void RouteID(const ConnectionID& id, Connection* c);
  // Forgets the IDs routed to c (by its list, not a walk of every route).
  void Unroute(Connection* c);

  EndpointConfig cfg_;
  SeededRandom rng_;
  std::array<uint8_t, 32> token_key_{}, reset_key_{};
  std::unique_ptr<TokenSealer> sealer_;
  ResetRateLimiter reset_limiter_, refuse_limiter_;
  ReplayFilter replay_;
  std::map<Connection*, std::unique_ptr<Connection>> conns_;  // null: detached
  std::map<ConnectionID, Connection*> by_id_;
  std::map<Connection*, std::vector<ConnectionID>> routes_;  // the keys of by_id_ routed to each
  std::set<Connection*> handshaking_;
  size_t released_handshakes_ = 0;  // released ones not ended yet
  size_t accept_queue_ = 0;
  // Hand-off: the datagrams of attempts whose ClientHello is not in yet.
  struct Attempt {
    std::vector<std::vector<uint8_t>> datagrams;
    size_t bytes = 0;
  };
  std::map<Connection*, Attempt> attempts_;
  HandedOffAddresses handed_off_;
};

}  // namespace zarvo::quic
