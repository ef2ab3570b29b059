/*
 * Turns a fixed seed into a repeatable stream of bytes and numbers; each call continues where the
 * last one stopped, so call order decides the results.
 */
#include "lib/quic/random.h"

#include <cstdlib>
#include <cstring>

namespace zarvo::quic {

namespace {

crypto::ChaChaStream StreamFor(const std::array<uint8_t, 32>& seed) {
  static const uint8_t kNonce[12] = {};
  auto s = crypto::ChaChaStream::New(seed, ConstBytes(kNonce, 12));
  if (!s) std::abort();  // sizes are fixed: cannot fail
  return std::move(*s);
}

}  // namespace

SeededRandom::SeededRandom(const std::array<uint8_t, 32>& seed) : stream_(StreamFor(seed)) {}

void SeededRandom::Fill(MutableBytes out) {
  // XOR over zeros leaves the bare keystream in out.
  std::memset(out.data(), 0, out.size());
  stream_.XorKeyStream(out, out);
}

uint64_t SeededRandom::Next64() {
  uint8_t b[8];
  Fill(b);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

uint64_t SeededRandom::Below(uint64_t n) {
  // Rejection keeps it uniform.
  uint64_t limit = ~uint64_t{0} - (~uint64_t{0} % n);
  // With n = 10 the largest 64-bit value leaves remainder 5, so the top six values are drawn
  // again.
  for (;;) {
    uint64_t v = Next64();
    if (v < limit) return v % n;
  }
}

}  // namespace zarvo::quic
