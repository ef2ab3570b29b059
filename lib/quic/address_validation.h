// Address validation (RFC 9000 section 8): the anti-amplification limit
// before a peer's address is validated, and the server's tokens (Retry and
// NEW_TOKEN), sealed with an AEAD under the server's token key, bound to
// the client's address and expiring.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/quic/congestion.h"
#include "lib/quic/random.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

// Until the peer's address is validated a server sends at most three times
// what it received from it.
class AmplificationLimit {
 public:
  void OnReceived(uint64_t bytes) { received_ += bytes; }
  void OnSent(uint64_t bytes) { sent_ += bytes; }
  void SetValidated() { validated_ = true; }
  bool Validated() const { return validated_; }
  // Bytes that may still be sent (unlimited once validated).
  uint64_t Allowance() const;

 private:
  uint64_t received_ = 0, sent_ = 0;
  bool validated_ = false;
};

enum class TokenKind : uint8_t { Retry = 0, NewToken = 1 };

constexpr Duration kRetryTokenLifetime = 10'000 * kMillisecond;
constexpr Duration kNewTokenLifetime = 24LL * 3600 * 1000 * kMillisecond;

struct TokenContents {
  TokenKind kind = TokenKind::Retry;
  Time issued = 0;
  ConnectionID original_dcid;  // Retry tokens: the client's first destination ID
  ConnectionID retry_scid;     // Retry tokens: the source ID of our Retry
};

enum class TokenError : uint8_t {
  Invalid,  // not ours, altered, or for another address
  Expired,  // past its lifetime, or issued in the future
};

class TokenSealer {
 public:
  // A 32-byte key (ChaCha20-Poly1305).
  explicit TokenSealer(const std::array<uint8_t, 32>& key);

  // The address is what the token binds to: the client's IP and port for
  // Retry tokens, the IP alone for NEW_TOKEN tokens (the port may change
  // between connections).
  std::vector<uint8_t> Seal(const TokenContents& c, ConstBytes address, SeededRandom& rng) const;
  expected<TokenContents, TokenError> Open(ConstBytes token, ConstBytes address, Time now) const;

 private:
  std::unique_ptr<crypto::Aead> aead_;
};

}  // namespace zarvo::quic
