// AEZ's inner functions, exposed for their own test vectors.
#pragma once

#include <cstdint>
#include <span>

#include "lib/crypto/aead.h"
#include "lib/crypto/extra/aes_ops.h"

namespace zarvo::crypto::extra::xdetail {

class AezKey {
 public:
  AezKey(std::span<const uint8_t, 48> key, const AesOps& ops = BestAes());
  ~AezKey();

  // AEZ-hash of the tweak vector (the first element is [tau in bits]_128,
  // the others as given).
  void Hash(uint64_t tau_bits, std::span<const ConstBytes> parts, uint8_t delta[16]) const;
  // AEZ-prf: out.size() bytes from delta.
  void Prf(const uint8_t delta[16], Bytes out) const;

  // Enciphers / deciphers x (at least one byte) in place under delta.
  void Encipher(const uint8_t delta[16], uint8_t* x, size_t n) const;
  void Decipher(const uint8_t delta[16], uint8_t* x, size_t n) const;
  // Decipher of n >= 32 bytes whose whole pairs of blocks are at pairs and
  // whose last n % 32 + 32 bytes are at tail.
  void DecipherSplit(const uint8_t delta[16], uint8_t* pairs, uint8_t* tail, size_t n) const;

  // E with j >= 0 (AES4) on a whole block.
  void E(unsigned j, uint64_t i, const uint8_t in[16], uint8_t out[16]) const;
  // E with j = -1 (AES10).
  void EMinus(unsigned i, const uint8_t in[16], uint8_t out[16]) const;

 private:
  void Tiny(const uint8_t delta[16], uint8_t* x, size_t n, bool decipher) const;
  void Core(const uint8_t delta[16], uint8_t* x, uint8_t* uv, size_t n, bool decipher) const;
  void Aes4(const uint8_t* in, uint8_t* out, size_t nblocks) const { ops_.rounds(rk4_, 4, in, out, nblocks); }

  const AesOps& ops_;
  uint8_t i_[16], j_[16], l_[8][16];  // I, J and 0L..7L
  uint8_t i2_[16], j2_[16];           // 2I, 2J
  uint8_t rk4_[4 * 16], rk10_[10 * 16];
};

}  // namespace zarvo::crypto::extra::xdetail
