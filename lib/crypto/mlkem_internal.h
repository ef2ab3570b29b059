// The lattice core that ML-KEM-768 and the older Kyber768 share: the same
// ring, NTT, sampling, encodings and inner public-key encryption; they differ
// only in the hashing around it and in which inputs they check. For
// mlkem.cpp and kyber.cpp only.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "lib/crypto/aead.h"

namespace zarvo::crypto::mlkem_detail {

inline constexpr int kN = 256;
inline constexpr int kK = 3;
inline constexpr uint32_t kQ = 3329;
inline constexpr size_t kPolyBytes = 384;                   // 256 coefficients of 12 bits
inline constexpr size_t kPkeSecretBytes = kK * kPolyBytes;  // 1152
inline constexpr size_t kPublicKeyBytes = kK * kPolyBytes + 32;
inline constexpr size_t kCiphertextBytes = 1088;

using Poly = std::array<uint16_t, kN>;

struct PublicState {
  std::array<uint8_t, kPublicKeyBytes> bytes;  // as received: H(pk) covers these
  std::array<uint8_t, 32> h;                   // H(pk)
  Poly t[kK];                                  // t-hat, reduced below q
  Poly a[kK][kK];                              // A-hat, expanded once
};

struct PrivateState {
  Poly s[kK];  // s-hat
  std::array<uint8_t, 32> d{}, z{};
  bool has_seed = false;
  ~PrivateState();
};

// The hash functions of both schemes: H = SHA3-256, G = SHA3-512, and
// SHAKE-256 (J of FIPS 203, the KDF of Kyber).
void HashH(std::initializer_list<ConstBytes> in, uint8_t out[32]);
void HashG(std::initializer_list<ConstBytes> in, uint8_t out[64]);
void Shake256(std::initializer_list<ConstBytes> in, uint8_t* out, size_t len);

// Fills t-hat, A-hat and H(pk) from the encoded public key in p.bytes. With
// strict (FIPS 203's modulus check) a coefficient not below q fails; without
// it such a coefficient is taken modulo q, which is what Kyber's arithmetic
// did with it.
bool ParsePublic(PublicState& p, bool strict);
// K-PKE.KeyGen from (rho, sigma) = G(...): fills s-hat and the whole public
// state.
void PkeKeyGen(const uint8_t rho_sigma[64], PrivateState& s, PublicState& p);
// K-PKE.Encrypt of m with randomness r into c (1088 bytes).
void PkeEncrypt(const PublicState& p, const uint8_t m[32], const uint8_t r[32], uint8_t* c);
// K-PKE.Decrypt of c (1088 bytes).
void PkeDecrypt(const PrivateState& s, const uint8_t* c, uint8_t m[32]);
// The expanded secret key s-hat || pk || H(pk) || z (2400 bytes), a format
// both schemes use.
void EncodePrivate(const PrivateState& s, const PublicState& p, uint8_t* out);

// 0xff when a and b (of equal length) are equal, 0 otherwise, in time that
// does not depend on where they differ.
uint8_t EqualMask(ConstBytes a, ConstBytes b);
// out = keep ? a : b per byte, with keep from EqualMask.
void Select(uint8_t keep, const uint8_t* a, const uint8_t* b, uint8_t* out, size_t n);

// A fresh 32 or 64 bytes from the system's random source.
void Random(uint8_t* out, size_t n);

}  // namespace zarvo::crypto::mlkem_detail
