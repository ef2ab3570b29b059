// The traffic-shaping profile of version 6's default mode: both ends derive
// it from the pre-shared key alone. The fixed constants below are this
// implementation's own choice; both ends must use the same values, so the
// default mode talks only to peers built from this code (README.md).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zarvo::snell {

namespace v6const {
inline constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;  // SplitMix64 increment
inline constexpr uint64_t kMix1 = 0xBF58476D1CE4E5B9ull;   // SplitMix64 finalizer multipliers
inline constexpr uint64_t kMix2 = 0x94D049BB133111EBull;
inline constexpr uint64_t kMv = 0xD6E8FEB86659FD93ull;
inline constexpr uint64_t kAv = 0x6A09E667F3BCC909ull;
inline constexpr uint64_t kMu = 0xA0761D6478BD642Full;
inline constexpr uint64_t kAu = 0xBB67AE8584CAA73Bull;
inline constexpr uint64_t kK1 = 0xE7037ED1A0B428DBull;
inline constexpr uint64_t kK2 = 0x3C6EF372FE94F82Bull;
inline constexpr uint64_t kK3 = 0x8EBC6AF09C88C6E3ull;
inline constexpr uint64_t kK4 = 0xA54FF53A5F1D36F1ull;
inline constexpr uint64_t kK5 = 0x589965CC75374CC3ull;
inline constexpr uint64_t kK6 = 0x510E527FADE682D1ull;
// Namespace seeds: profile, prefix, motif, salt, mix, chunk, write.
inline constexpr std::array<uint64_t, 7> kNamespaceSeeds = {
    0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull, 0xCBBB9D5DC1059ED8ull,
    0x629A292A367CD507ull, 0x9159015A3070DD17ull, 0x152FECD8F70E5939ull,
};
inline constexpr std::string_view kProfileConstant = "zarvo snell v6 profile/1";
static_assert(kProfileConstant.size() == 24);
}  // namespace v6const

struct V6Namespaces {
  uint64_t profile = 0, prefix = 0, motif = 0, salt = 0, mix = 0, chunk = 0, write = 0;
};

struct V6Profile {
  V6Namespaces ns;
  uint32_t generator = 0, padMin = 0, padMax = 0, padCount = 0, padInterval = 0, smallLimit = 0;
  uint32_t bitMin = 0, bitMax = 0, prefixMinRecord = 0, prefixMaxRecord = 0;
  uint32_t mixMode = 0, mixRounds = 0, mixStride = 0, mixOffsetBase = 0, mixBlock = 0;
  uint32_t chunkPolicy = 0, chunkInitial = 0, firstRecordCap = 0, chunkMax = 0, chunkStep = 0,
           chunkJitter = 0;
  uint32_t idleResetSec = 0, writePolicy = 0, writeFirst = 0, writeJitter = 0, writeJitterPct = 0;
  uint32_t g1 = 0, g2 = 0, g3 = 0, g4 = 0, g5 = 0, g6 = 0;
  uint32_t saltBlockLen = 0, mixStrideHandshake = 0, mixRoundsHandshake = 0;
  std::array<uint32_t, 8> chunkBuckets{}, writeBuckets{}, writeSeq{};

  uint32_t prf32(uint32_t t, uint32_t u, uint32_t v) const;
  uint32_t prfStatic(uint32_t t, uint32_t v) const { return prf32(t, 0, v); }
  void prfBytes(uint32_t t, uint32_t idx, std::span<uint8_t> out) const;

  uint32_t recordPrefixLen(uint32_t seq) const;
  uint32_t chunkPayloadLimit(uint32_t seq, uint32_t size) const;
  uint32_t paddingLen(uint32_t seq, uint32_t l, uint32_t p, uint32_t e, uint32_t k) const;
  uint32_t writeTarget(uint32_t seq, uint32_t n) const;
  uint32_t firstRecordPaddingLen(uint32_t pad, uint32_t p, uint32_t e, uint32_t l) const;
  // index -1 (as unsigned) is the salt block.
  void fillPadding(uint32_t index, std::span<uint8_t> out) const;
  std::array<uint8_t, 16> extractSalt(std::span<const uint8_t> block) const;
  void writeSaltBlock(std::span<const uint8_t, 16> salt, std::span<uint8_t> block) const;
  // Exchanges bytes between padding and sealed payload; its own inverse.
  void mixPaddingPayload(uint32_t seq, std::span<uint8_t> d, std::span<uint8_t> s) const;
};

inline constexpr uint32_t kSaltBlockIndex = 0xFFFFFFFFu;

uint64_t V6Finalize(uint64_t x);
uint32_t V6Hash(uint64_t ns, uint32_t t, uint32_t u, uint32_t v);
V6Namespaces NewV6Namespaces(std::span<const uint8_t, 32> seed);
V6Profile NewV6Profile(std::string_view psk);
// A permutation of 0..n-1 from seed, rounds (0 counts as 1) passes.
std::vector<uint32_t> V6ShufflePerm(uint64_t seed, uint32_t rounds, uint32_t n);
// The filler byte table: row r holds bytes with exactly r one-bits.
extern const std::array<std::array<uint8_t, 16>, 8> kV6Filler;

}  // namespace zarvo::snell
