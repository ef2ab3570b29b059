// Stateless resets (RFC 9000 section 10.3): tokens derived from a static
// key and the connection ID, the reset datagram (always smaller than the
// packet that triggered it), its detection, and a rate limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/quic/congestion.h"
#include "lib/quic/random.h"
#include "lib/quic/transport_params.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

// The smallest reset: 5 bytes that look like a short header, the token.
constexpr size_t kMinStatelessReset = 21;

// HMAC-SHA256 of the connection ID under the key, cut to 16 bytes: the same
// ID always gets the same token, so a restarted endpoint can still reset.
ResetToken StatelessResetToken(ConstBytes key, const ConnectionID& cid);

// The reset answering a packet of trigger_size bytes: shorter than the
// trigger, random but for the fixed bit and the trailing token. Nothing
// when the trigger is too small to answer with something smaller.
std::optional<std::vector<uint8_t>> BuildStatelessReset(const ResetToken& token, size_t trigger_size,
                                                        SeededRandom& rng);

// Does a datagram that could not be processed end in this token?
bool IsStatelessReset(ConstBytes datagram, const ResetToken& token);

// At most `burst` resets, refilled at `per_second`.
class ResetRateLimiter {
 public:
  ResetRateLimiter(uint32_t per_second = 100, uint32_t burst = 100);
  bool Allow(Time now);

 private:
  Duration interval_;
  uint32_t burst_;
  Time full_at_ = 0;  // when the bucket would be full again
};

}  // namespace zarvo::quic
