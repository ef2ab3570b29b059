// Seeded 64-bit hashing of comparable values, for the concurrent map. A table
// draws one seed and hashes every key with it; a new table (after Clear) draws
// a new one, so colliding key sets do not survive a reset.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zarvo::maphash {

struct Seed {
  uint64_t s = 0;  // never 0 once made by MakeSeed
  friend bool operator==(const Seed&, const Seed&) = default;
};

// Draws a non-zero seed from the process's fast random source.
Seed MakeSeed();

namespace detail {

__extension__ typedef unsigned __int128 U128;

// High 64 bits XOR low 64 bits of the 128-bit product.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  U128 r = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline constexpr uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

inline uint64_t Read8(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Read4(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t HashBytes(uint64_t seed, const void* data, size_t n);

inline uint64_t HashWord(uint64_t seed, uint64_t v) { return Fold(Fold(v ^ kP0, seed ^ kP1), kP2 ^ 8); }

template <class T>
concept StdHashable = requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<size_t>;
};

}  // namespace detail

// The seeded hash of a value: text by its bytes, integers and enumerations by
// their value, other types with unique object representations by their bytes,
// and anything else through its std::hash, mixed with the seed.
template <class T>
uint64_t Comparable(Seed seed, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s = v;
    return detail::HashBytes(seed.s, s.data(), s.size());
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return detail::HashWord(seed.s, static_cast<uint64_t>(v));
  } else if constexpr (std::has_unique_object_representations_v<T>) {
    return detail::HashBytes(seed.s, &v, sizeof(T));
  } else {
    static_assert(detail::StdHashable<T>,
                  "maphash: key type needs std::hash or a unique object representation");
    return detail::HashWord(seed.s, static_cast<uint64_t>(std::hash<T>{}(v)));
  }
}

}  // namespace zarvo::maphash
