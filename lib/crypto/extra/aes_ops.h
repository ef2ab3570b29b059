// AES-round based primitives of this package (Deoxys-BC, AEZ's AES4/AES10),
// with an AES-NI implementation and a portable constant-time one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarvo::crypto::extra::xdetail {

struct AesOps {
  // Applies nr full AES rounds (SubBytes, ShiftRows, MixColumns, then the
  // round key) with the keys rk[0..nr-1] to each of n blocks. out may be in.
  void (*rounds)(const uint8_t* rk, int nr, const uint8_t* in, uint8_t* out, size_t n);
  // Deoxys-BC-384: ks holds the 17 key parts of the subtweakeys (TK2 ^ TK3 ^
  // RC per round), tweaks the 16-byte tweak of each of the n blocks.
  void (*deoxys)(const uint8_t* ks, const uint8_t* tweaks, const uint8_t* in, uint8_t* out, size_t n);
};

// The portable one, always present.
const AesOps& SoftAes();
// AES-NI, or nullptr when the processor (or build target) lacks it.
const AesOps* HwAes();
// The fastest one available.
const AesOps& BestAes();

// Deoxys' tweakey byte permutation h: out[i] = in[kDeoxysH[i]].
inline constexpr uint8_t kDeoxysH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

}  // namespace zarvo::crypto::extra::xdetail
