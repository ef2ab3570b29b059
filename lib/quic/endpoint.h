// The server side of a QUIC endpoint without I/O: routes each datagram to
// its connection by destination ID, creates connections for new clients'
// Initials, answers unknown versions with Version Negotiation, asks for
// address validation with Retry by policy, and answers packets for
// unknown connections with stateless resets (rate limited).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "lib/quic/address_validation.h"
#include "lib/quic/connection.h"
#include "lib/quic/early_data.h"
#include "lib/quic/stateless_reset.h"

namespace zarvo::quic {

enum class RetryPolicy : uint8_t { Never, Always, UnderLoad };

struct EndpointConfig {
  ConnectionConfig connection;
  tlsengine::ServerConfig tls;
  RetryPolicy retry = RetryPolicy::Never;
  // Connections still in their handshake: past `retry_above` Retry is sent
  // under RetryPolicy::UnderLoad; past `max_handshakes` new clients are
  // dropped.
  size_t retry_above = 64;
  size_t max_handshakes = 1024;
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
    enum Kind : uint8_t { Drop, Reply, Existing, New };
    Kind kind = Drop;
    std::vector<uint8_t> reply;  // Reply: send this back to the sender
    Connection* conn = nullptr;  // Existing, New: it already took the datagram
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
  size_t Handshaking() const;
  const EndpointConfig& Config() const { return cfg_; }

 private:
  Outcome Reset(ConstBytes dcid, size_t trigger, Time now);
  // Routes the IDs the connection issued since, and forgets those retired.
  void Route(Connection* c);

  EndpointConfig cfg_;
  SeededRandom rng_;
  std::array<uint8_t, 32> token_key_{}, reset_key_{};
  std::unique_ptr<TokenSealer> sealer_;
  ResetRateLimiter reset_limiter_;
  ReplayFilter replay_;
  std::map<Connection*, std::unique_ptr<Connection>> conns_;  // null: detached
  std::map<ConnectionID, Connection*> by_id_;
};

}  // namespace zarvo::quic
