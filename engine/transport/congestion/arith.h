// Saturating arithmetic for the controllers: a hostile or broken peer (a
// huge advertised rate, a zero RTT) must not make a window or a pacing
// wait overflow, so every product goes through 128 bits and is clamped.
#pragma once

#include <cstdint>
#include <limits>

#include "lib/quic/congestion.h"

namespace zarvo::congestion {

__extension__ typedef unsigned __int128 U128;

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr quic::Duration kInfiniteRtt = kMaxI64;

inline int64_t ClampI64(U128 v) { return v > static_cast<U128>(kMaxI64) ? kMaxI64 : static_cast<int64_t>(v); }
inline uint64_t ClampU64(U128 v) {
  return v > static_cast<U128>(~uint64_t{0}) ? ~uint64_t{0} : static_cast<uint64_t>(v);
}
inline uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// a * b / c (c > 0), clamped; 64-bit division whenever the product fits,
// as 128-bit division costs tens of nanoseconds on every packet.
inline uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t p;
  if (!__builtin_mul_overflow(a, b, &p)) return p / c;
  return ClampU64(static_cast<U128>(a) * b / c);
}
inline int64_t MulDivI64(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t v = MulDiv(a, b, c);
  return v > static_cast<uint64_t>(kMaxI64) ? kMaxI64 : static_cast<int64_t>(v);
}

// Doubles to integers, truncated; NaN and negatives become 0.
inline int64_t SatI64(double d) {
  if (!(d > 0)) return 0;
  if (d >= 9.2e18) return kMaxI64;
  return static_cast<int64_t>(d);
}
inline uint64_t SatU64(double d) {
  if (!(d > 0)) return 0;
  if (d >= 1.8e19) return ~uint64_t{0};
  return static_cast<uint64_t>(d);
}

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxI64 : std::numeric_limits<int64_t>::min();
  return r;
}
inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxI64 : std::numeric_limits<int64_t>::min();
  return r;
}

// bytes * 1e9 / d, then * 8 (the contract's conversion); infinite for d <= 0.
inline quic::Bandwidth RateOf(quic::ByteCount bytes, quic::Duration d) {
  if (d <= 0) return quic::kInfiniteBandwidth;
  const uint64_t per_second = MulDiv(NonNegative(bytes), 1'000'000'000u, static_cast<uint64_t>(d));
  return per_second > (~uint64_t{0}) / 8 ? ~uint64_t{0} : per_second * 8;
}

// What a rate in bits per second delivers in d: rate * d / 8e9 bytes.
inline quic::ByteCount BytesAt(quic::Bandwidth bits_per_second, quic::Duration d) {
  if (d <= 0) return 0;
  return MulDivI64(bits_per_second, static_cast<uint64_t>(d), 8'000'000'000u);
}

inline quic::ByteCount Scale(quic::ByteCount v, double gain) { return SatI64(static_cast<double>(v) * gain); }
inline quic::Bandwidth Scale(quic::Bandwidth v, double gain) { return SatU64(static_cast<double>(v) * gain); }

}  // namespace zarvo::congestion
