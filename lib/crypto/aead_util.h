// Helpers shared by the AEAD implementations of this package and of
// crypto/extra (not for use outside them).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/aead.h"

namespace zarvo::crypto::detail {

// Misuse of Seal/Open (wrong nonce or buffer sizes, bad overlap) is a
// programming error, as in Go where these calls panic.
[[noreturn]] void Misuse(const char* what);

inline void CheckSeal(const Aead& a, Bytes out, ConstBytes nonce, ConstBytes in) {
  if (nonce.size() != a.NonceSize()) Misuse("incorrect nonce length given to Seal");
  if (out.size() != in.size() + a.Overhead()) Misuse("Seal output size must be input size + overhead");
  if (!in.empty() && out.data() != in.data() && out.data() < in.data() + in.size() &&
      in.data() < out.data() + out.size())
    Misuse("Seal output overlaps input");
}

// False when in is too short to hold a tag (the caller returns ErrOpen).
inline bool CheckOpen(const Aead& a, Bytes out, ConstBytes nonce, ConstBytes in) {
  if (nonce.size() != a.NonceSize()) Misuse("incorrect nonce length given to Open");
  if (in.size() < a.Overhead()) return false;
  if (out.size() != in.size() - a.Overhead()) Misuse("Open output size must be input size - overhead");
  if (!out.empty() && out.data() != in.data() && out.data() < in.data() + in.size() &&
      in.data() < out.data() + out.size())
    Misuse("Open output overlaps input");
  return true;
}

// Tag comparison that does not stop at the first difference.
inline bool TagEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
  return d == 0;
}

// Let tests run the portable AES round of AEGIS on machines with AES-NI
// (objects made afterwards use it).
void AegisForcePortable(bool on);

// A wipe the optimiser keeps.
void Wipe(void* p, size_t n);

inline uint32_t Load32Le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline void Store32Le(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline uint64_t Load64Le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void Store64Le(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline uint64_t Load64Be(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline void Store64Be(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace zarvo::crypto::detail
