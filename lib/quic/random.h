// The core's randomness: a ChaCha20 keystream under a 32-byte seed the
// caller hands in (from the system's secure source in the driver, a fixed
// value in tests), so a run is reproducible from its seed and the core
// never reads a random device itself.
#pragma once

#include <array>
#include <cstdint>

#include "lib/crypto/chacha.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

class SeededRandom {
 public:
  explicit SeededRandom(const std::array<uint8_t, 32>& seed);

  void Fill(MutableBytes out);
  uint64_t Next64();
  // Uniform in [0, n); n > 0.
  uint64_t Below(uint64_t n);

 private:
  crypto::ChaChaStream stream_;
};

}  // namespace zarvo::quic
