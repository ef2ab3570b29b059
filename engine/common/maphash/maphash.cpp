#include "engine/common/maphash/maphash.h"

#include <random>

namespace zarvo::maphash {

Seed MakeSeed() {
  // One generator per thread, seeded from the system's entropy source.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  uint64_t s = 0;
  while (s == 0) s = rng();
  return Seed{s};
}

namespace detail {

// A wyhash-style multiply-fold hash: 16 bytes per round, the tail read as
// overlapping words, the length folded in at the end.
uint64_t HashBytes(uint64_t seed, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  seed ^= Fold(seed ^ kP0, kP1);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      a = (Read4(p) << 32) | Read4(p + ((n >> 3) << 2));
      b = (Read4(p + n - 4) << 32) | Read4(p + n - 4 - ((n >> 3) << 2));
    } else if (n > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[n >> 1]) << 8) | p[n - 1];
    }
  } else {
    size_t i = n;
    while (i > 16) {
      seed = Fold(Read8(p) ^ kP1, Read8(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = Read8(p + i - 16);
    b = Read8(p + i - 8);
  }
  return Fold(kP1 ^ n, Fold(a ^ kP1, b ^ seed) ^ kP2);
}

}  // namespace detail
}  // namespace zarvo::maphash
