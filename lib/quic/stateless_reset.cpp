#include "lib/quic/stateless_reset.h"

#include <algorithm>

#include "lib/crypto/kdf.h"

namespace zarvo::quic {

ResetToken StatelessResetToken(ConstBytes key, const ConnectionID& cid) {
  auto mac = crypto::Hmac(crypto::Digest::SHA256, key, cid.Bytes());
  ResetToken t;
  std::copy_n(mac.begin(), t.size(), t.begin());
  return t;
}

std::optional<std::vector<uint8_t>> BuildStatelessReset(const ResetToken& token, size_t trigger_size,
                                                        SeededRandom& rng) {
  if (trigger_size <= kMinStatelessReset) return std::nullopt;
  // Up to 43 bytes: one less than the trigger; above, a random length
  // between 43 and the trigger's, so resets do not all look alike.
  size_t len = trigger_size - 1;
  if (len > 43) len = 43 + static_cast<size_t>(rng.Below(std::min<size_t>(len, 1200) - 43 + 1));
  std::vector<uint8_t> out(len);
  rng.Fill(out);
  out[0] = static_cast<uint8_t>((out[0] & 0x3f) | 0x40);
  std::copy(token.begin(), token.end(), out.end() - 16);
  return out;
}

bool IsStatelessReset(ConstBytes datagram, const ResetToken& token) {
  if (datagram.size() < kMinStatelessReset) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(datagram[datagram.size() - 16 + i] ^ token[i]);
  return diff == 0;
}

ResetRateLimiter::ResetRateLimiter(uint32_t per_second, uint32_t burst)
    : interval_(1'000'000'000 / std::max<uint32_t>(1, per_second)), burst_(std::max<uint32_t>(1, burst)) {}

bool ResetRateLimiter::Allow(Time now) {
  // full_at_ - now is the debt; one token costs interval_.
  Time start = std::max(full_at_, now);
  if (start + interval_ - now > static_cast<Duration>(burst_) * interval_) return false;
  full_at_ = start + interval_;
  return true;
}

}  // namespace zarvo::quic
