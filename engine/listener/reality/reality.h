// The REALITY server: a TLS 1.3 server that answers only clients whose
// ClientHello session id carries a token sealed for its X25519 key, and
// passes everyone else, unanswered, on to a real site (the cover site).
//
// The check, before anything is written: the session id (32 bytes) opens
// under AES-256-GCM with the key HKDF-SHA-256(X25519(private key, the
// client's X25519 share, or the X25519 half of its hybrid share),
// salt random[0..19], info "REALITY"), nonce random[20..31], additional
// data the ClientHello with its session id zeroed; the plaintext's short id
// is one of the accepted ones, the server name one of the accepted names,
// and, when a largest clock difference is set, the client's time lies
// within it. A client that passes gets TLS 1.3 with a fresh Ed25519
// certificate whose signature bytes are HMAC-SHA-512(key, its public key),
// and no tickets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/listener/camouflage/camouflage.h"
#include "engine/listener/config/config.h"
#include "lib/crypto/x25519.h"
#include "lib/tls/hello/hello.h"

namespace zarvo::reality {

using async::Task;
using SystemTime = std::chrono::system_clock::time_point;

// The rate limit of one direction of the fallback relay: free for the first
// AfterBytes bytes, then BytesPerSec with bursts of BurstBytesPerSec (never
// below BytesPerSec). BytesPerSec 0: no limit.
struct FallbackLimit {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// A token bucket on a clock passed in: Take says how long to wait before n
// more bytes may go.
class FallbackLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  FallbackLimiter(FallbackLimit limit, Clock::time_point now);
  bool Limited() const { return limit_.BytesPerSec != 0; }
  // The most bytes worth reading at once (a whole burst).
  size_t Chunk(size_t want) const;
  std::chrono::nanoseconds Take(uint64_t n, Clock::time_point now);

 private:
  FallbackLimit limit_;
  uint64_t passed_ = 0;
  double tokens_ = 0;  // may go below zero: a debt paid by waiting
  Clock::time_point last_;
};

struct ProofKey;

// The settings of one REALITY server, built once per start and shared by
// every handshake.
struct ServerConfig {
  std::string Dest;
  crypto::X25519Key PrivateKey{};
  std::set<std::array<uint8_t, 8>> ShortIds;
  std::set<std::string> ServerNames;
  std::chrono::nanoseconds MaxTimeDifference{0};  // 0: any
  std::function<SystemTime()> Now;
  camouflage::DialFunc Dial;
  FallbackLimit Upload, Download;
  // Time the client has to finish the handshake.
  std::chrono::milliseconds HandshakeTimeout{30000};
  std::shared_ptr<const ProofKey> Proof;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// The settings of a "reality-config" record: "decode private key: %w",
// "invalid private key", "invalid short_id[%d]: %s", "decode short_id[%d]
// '%s': %w". The clock is the engine's; fallbacks go through dial.
Result<std::shared_ptr<ServerConfig>> Build(const lconfig::RealityConfig& cfg, camouflage::DialFunc dial);

// What a client that passed the check proved.
struct Auth {
  std::array<uint8_t, 32> Key{};        // the derived key
  std::array<uint8_t, 16> Plaintext{};  // version, time, short id
};
// The check of a parsed ClientHello and its raw message (header included).
Result<Auth> CheckClientHello(const ServerConfig& cfg, const tlsengine::hello::ClientHello& ch,
                              net::ConstBytes raw, SystemTime now);

// The ClientHello message (header included) from the handshake records
// read so far (at most 64 KiB); nothing while more is needed; an error for
// bytes that cannot start one.
std::optional<Result<std::vector<uint8_t>>> AssembleClientHello(net::ConstBytes seen);

// The server handshake on one accepted connection: the REALITY connection
// for a client that passed the check; for anyone else the relay to Dest
// (bytes read so far first, nothing written), after which it fails with
// ErrFallback().
Task<Result<net::ConnPtr>> Server(async::Context ctx, net::ConnPtr conn, ServerConfigPtr cfg);
const Error& ErrFallback();

// A record's REALITY layer: settings made once, listeners wrapped with it.
class Builder {
 public:
  static Result<Builder> Build(const lconfig::RealityConfig& cfg, constant::TunnelPtr tunnel);
  static Builder FromConfig(ServerConfigPtr cfg);
  std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner) const;
  const ServerConfigPtr& Config() const { return config_; }

 private:
  ServerConfigPtr config_;
};

}  // namespace zarvo::reality
