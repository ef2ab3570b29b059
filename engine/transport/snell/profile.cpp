#include "engine/transport/snell/profile.h"

#include <blake2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace zarvo::snell {

using namespace v6const;

const std::array<std::array<uint8_t, 16>, 8> kV6Filler = {{
    {},
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
    {0x03, 0x05, 0x09, 0x11, 0x21, 0x41, 0x81, 0x06, 0x0A, 0x12, 0x22, 0x42, 0x82, 0x0C, 0x18, 0x24},
    {0x07, 0x0B, 0x13, 0x23, 0x43, 0x83, 0x0D, 0x19, 0x31, 0x61, 0xC1, 0x0E, 0x1C, 0x38, 0x70, 0xE0},
    {0x0F, 0x17, 0x27, 0x47, 0x87, 0x1B, 0x33, 0x63, 0xC3, 0x1D, 0x39, 0x71, 0xE1, 0x3C, 0x78, 0xF0},
    {0xF8, 0xF4, 0xEC, 0xDC, 0xBC, 0x7C, 0xF2, 0xE6, 0xCE, 0x9E, 0x3E, 0xF1, 0xE3, 0xC7, 0x8F, 0x1F},
    {0xFC, 0xFA, 0xF6, 0xEE, 0xDE, 0xBE, 0x7E, 0xF9, 0xF5, 0xED, 0xDD, 0xBD, 0x7D, 0xF3, 0xE7, 0xDB},
    {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F, 0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F},
}};

uint64_t V6Finalize(uint64_t x) {
  x ^= x >> 30;
  x *= kMix1;
  x ^= x >> 27;
  x *= kMix2;
  x ^= x >> 31;
  return x;
}

uint32_t V6Hash(uint64_t ns, uint32_t t, uint32_t u, uint32_t v) {
  const uint64_t z =
      V6Finalize(ns ^ (uint64_t(v) * kMv + kAv) ^ (uint64_t(t) * kGamma) ^ (uint64_t(u) * kMu - kAu));
  return static_cast<uint32_t>(z ^ (z >> 32));
}

namespace {

uint64_t NamespaceOf(const V6Namespaces& ns, uint32_t t) {
  switch (t) {
    case 0:
    case 1:
    case 14:
    case 15:
    case 33:
    case 34:
      return ns.prefix;
    case 2:
      return ns.motif;
    case 3:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
      return ns.mix;
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 38:
    case 39:
      return ns.chunk;
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 35:
    case 36:
    case 37:
      return ns.write;
    default:
      return ns.profile;
  }
}

uint64_t LoadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

V6Namespaces NewV6Namespaces(std::span<const uint8_t, 32> seed) {
  const uint64_t w0 = LoadLE(seed.data()), w1 = LoadLE(seed.data() + 8), w2 = LoadLE(seed.data() + 16),
                 w3 = LoadLE(seed.data() + 24);
  auto derive = [&](uint64_t a, uint64_t s) {
    return V6Finalize(a * kK1 ^ (s - kK2) ^ w0 ^ (w1 + kGamma) ^ std::rotl(w2, 17) ^ std::rotl(w3, 53));
  };
  V6Namespaces ns;
  ns.profile = derive(5, kNamespaceSeeds[0]);
  ns.prefix = derive(0, kNamespaceSeeds[1]);
  ns.motif = derive(2, kNamespaceSeeds[2]);
  ns.salt = derive(3, kNamespaceSeeds[3]);
  ns.mix = derive(16, kNamespaceSeeds[4]);
  ns.chunk = derive(21, kNamespaceSeeds[5]);
  ns.write = derive(28, kNamespaceSeeds[6]);
  return ns;
}

uint32_t V6Profile::prf32(uint32_t t, uint32_t u, uint32_t v) const {
  return V6Hash(NamespaceOf(ns, t), t, u, v);
}

void V6Profile::prfBytes(uint32_t t, uint32_t idx, std::span<uint8_t> out) const {
  const uint64_t n = out.size();
  uint64_t s = (uint64_t(idx) * kK1 - kK3) ^ NamespaceOf(ns, t) ^ (uint64_t(t) * kK4) ^ (n * kK5 + kK6);
  size_t off = 0;
  while (off < out.size()) {
    s += kGamma;
    uint64_t z = V6Finalize(s);
    for (int i = 0; i < 8 && off < out.size(); ++i, ++off) {
      out[off] = static_cast<uint8_t>(z);
      z >>= 8;
    }
  }
}

V6Profile NewV6Profile(std::string_view psk) {
  std::vector<uint8_t> in(kProfileConstant.begin(), kProfileConstant.end());
  in.insert(in.end(), psk.begin(), psk.end());
  std::array<uint8_t, 32> seed{};
  blake2b(seed.data(), in.data(), nullptr, seed.size(), in.size(), 0);
  V6Profile p;
  p.ns = NewV6Namespaces(seed);
  auto S = [&p](uint32_t t, uint32_t v) { return p.prfStatic(t, v); };
  p.generator = S(6, 0) & 3;
  p.padMin = S(7, 0) % 137 + 24;
  p.padMax = std::min<uint32_t>(S(7, 0) % 137 + S(8, 0) % 801 + 184, 730);
  p.padCount = S(9, 0) % 7 + 2;
  p.padInterval = S(10, 0) % 10 + 2;
  p.smallLimit = S(11, 0) % 673 + 96;
  p.bitMin = S(12, 0) % 18 + 24;
  p.bitMax = S(13, 0) % 19 + 58;
  {
    const uint32_t a = S(14, 0) % 73, c = a + S(15, 0) % 145;
    p.prefixMaxRecord = c < 104 ? c + 24 : 128;
    p.prefixMinRecord = std::min(a + 8, p.prefixMaxRecord);
  }
  p.mixMode = S(16, 0) % 3;
  p.mixRounds = S(17, 0) % 3 + 1;
  p.mixStride = S(18, 0) % 12 + 2;
  p.mixOffsetBase = S(19, 0) & 15;
  p.mixBlock = S(20, 0) % 57 + 8;
  p.chunkPolicy = S(21, 0) % 3;
  p.chunkInitial = S(22, 0) % 949 + 512;
  p.firstRecordCap = std::min<uint32_t>(S(22, 61820) % 513 + 256, std::min<uint32_t>(p.chunkInitial, 768));
  p.chunkMax = (S(23, 0) & 0x1FFF) + 8192;
  p.chunkStep = std::min<uint32_t>(S(24, 0) % 3073 + 1024, 2920);
  p.chunkJitter = std::min<uint32_t>(S(25, 0) % 177 + 16, 182);
  p.idleResetSec = S(27, 0) % 79 + 12;
  p.writePolicy = S(28, 0) % 3;
  p.writeFirst = S(29, 0) % 5 + 4;
  p.writeJitter = S(32, 0) % 89 + 8;
  p.writeJitterPct = S(28, 20556) % 41 + 8;
  p.g1 = S(6, 1) % 105 + 24;
  p.g2 = S(6, 2) % 81 + 16;
  p.g3 = S(6, 3) % 81 + 16;
  p.g4 = S(6, 4) % 10;
  p.g5 = (S(6, 5) & 7) + 1;
  p.g6 = S(6, 6) % 17 + 7;
  {
    const uint32_t a = S(14, 28755) % 81;
    const uint32_t hi = std::min<uint32_t>(a + S(15, 28755) % 145 + 32, 128);
    const uint32_t lo = std::min(a + 16, hi);
    p.saltBlockLen = lo + S(33, 28755) % (hi - lo + 1) + 16;
  }
  p.mixStrideHandshake = S(18, 20903) % 235 + 17;
  p.mixRoundsHandshake = (S(17, 20903) & 3) + 1;
  for (uint32_t i = 0; i < 8; ++i) {
    p.chunkBuckets[i] = S(26, i) % ((S(23, 0) & 0x1FFF) + 4097) + 4096;
    p.writeBuckets[i] = S(30, i) % 1141 + 320;
    p.writeSeq[i] = S(31, i) % 1101 + 360;
  }
  return p;
}

uint32_t V6Profile::recordPrefixLen(uint32_t seq) const {
  // The derivation never gives max < min; a hand-made profile that does
  // gets the minimum.
  if (prefixMaxRecord < prefixMinRecord) return prefixMinRecord;
  return prefixMinRecord + prf32(33, seq, 0) % (prefixMaxRecord - prefixMinRecord + 1);
}

uint32_t V6Profile::chunkPayloadLimit(uint32_t seq, uint32_t size) const {
  if (size == 0) size = chunkInitial;
  if (chunkPolicy == 1) {
    size = chunkBuckets[prf32(38, seq, size) & 7];
  } else if (chunkPolicy == 2) {
    const int64_t delta = int64_t(prf32(39, seq, size) % (2 * chunkJitter + 1)) - int64_t(chunkJitter);
    size = static_cast<uint32_t>(std::max<int64_t>(int64_t(size) + delta, 0));
  }
  return std::max<uint32_t>(std::min(size, chunkMax), 64);
}

uint32_t V6Profile::writeTarget(uint32_t seq, uint32_t n) const {
  if (n > 1459) return std::min<uint32_t>(n, 65535);
  int64_t bucket = seq < writeFirst ? writeSeq[seq] : writeBuckets[prf32(35, seq, n) & 7];
  if (writePolicy == 2) {
    bucket += int64_t(prf32(36, seq, 0) % (2 * writeJitter + 1)) - int64_t(writeJitter);
    if (bucket < 2) bucket = 1;
  }
  const uint32_t b = static_cast<uint32_t>(bucket);
  const uint32_t j = std::min<uint32_t>(n * writeJitterPct / 100, 730);
  uint64_t r;
  if (prf32(35, seq, j) & 1) {
    r = j / 2 < b ? b - j / 2 : b;
  } else {
    r = std::min<uint64_t>(uint64_t(b) + j, 65535);
  }
  while (r < n) {
    const uint32_t wb = writeBuckets[prf32(37, seq, static_cast<uint32_t>(r)) & 7];
    if (r < wb) {
      r = wb;
    } else {
      r += padMax;
      if (r > 65535) return 65535;
    }
  }
  return static_cast<uint32_t>(r);
}

uint32_t V6Profile::firstRecordPaddingLen(uint32_t pad, uint32_t p, uint32_t e, uint32_t l) const {
  uint64_t need = ((l > 0 ? uint64_t(l) + 55 : 39) * 25 + 74) / 75;
  need = std::max<uint64_t>(need, 192);
  if (uint64_t(p) + e + pad >= need) return pad;
  const uint64_t v = std::min<uint64_t>(need - e - p, uint64_t(padMax) + 730);
  return v < 65535 ? static_cast<uint32_t>(v) : pad;
}

uint32_t V6Profile::paddingLen(uint32_t seq, uint32_t l, uint32_t p, uint32_t e, uint32_t k) const {
  uint64_t pad = 0;
  if (seq < padCount || (l > 0 && l <= smallLimit) || seq % padInterval == 0)
    pad = padMin + prf32(34, seq, l) % (padMax - padMin + 1);
  const uint64_t n = (l > 0 ? 16 : 0) + uint64_t(p) + k + pad + l + 23;
  const uint32_t target = writeTarget(seq, static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
  if (n < target) pad += std::min<uint64_t>(target - n, 730);
  if (k > 0) pad = firstRecordPaddingLen(static_cast<uint32_t>(pad), p, e, l);
  return static_cast<uint32_t>(std::min<uint64_t>(pad, 65535));
}

void V6Profile::fillPadding(uint32_t index, std::span<uint8_t> out) const {
  prfBytes(0, index, out);
  switch (generator) {
    case 0: {
      const uint32_t k = bitMin + prf32(1, index, 0) % (bitMax - bitMin + 1);
      const uint32_t bits = k < 7 ? 1 : k > 93 ? 7 : (8 * k + 50) / 100;
      for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t c = out[i];
        const uint8_t ci = static_cast<uint8_t>(c + i);
        const uint8_t x = kV6Filler[bits][(c ^ ci) & 15];
        const unsigned shift = (ci & 7) ^ ((c >> 4) & 7);
        out[i] = std::rotl(x, static_cast<int>(shift));
      }
      break;
    }
    case 1:
      for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t c = out[i];
        const uint32_t d = c % (g1 + g2 + g3);
        if (d < g1) {
          out[i] = static_cast<uint8_t>(((c + i) & 255) % 95 + 32);
        } else if (d < g1 + g2) {
          out[i] = static_cast<uint8_t>(((c ^ i) & 0x3F) | 0x80);
        } else {
          out[i] = static_cast<uint8_t>(((c + 7 * i) & 0x3F) | 0xC0);
        }
      }
      break;
    case 2:
      for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t c = out[i];
        out[i] = static_cast<uint8_t>(((g4 + (c & 15) + (i & 1)) % 10) | ((16 * (i & 3) + c + 48) & 0xF0));
      }
      break;
    default: {
      std::array<uint8_t, 32> m;
      prfBytes(2, index, m);
      const uint32_t period = g6 < 6 ? 5 : g6;
      uint32_t d = 0, e = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t c = out[i];
        if (d < period - 3) {
          out[i] = static_cast<uint8_t>(m[e % 32] ^ static_cast<uint8_t>((g5 + 3) * i));
        } else if (d < period - 1) {
          out[i] = static_cast<uint8_t>((c % 10) | 0x30);
        }
        d = (d + 1) % period;
        e = (e + 1) % (4 * g5);
      }
      break;
    }
  }
}

std::vector<uint32_t> V6ShufflePerm(uint64_t seed, uint32_t rounds, uint32_t n) {
  std::vector<uint32_t> perm(n);
  for (uint32_t i = 0; i < n; ++i) perm[i] = i;
  if (rounds == 0) rounds = 1;
  for (uint32_t r = 0; r < rounds; ++r)
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t k = V6Hash(seed, 3, r + 20903, j) % (n - j);
      std::swap(perm[j], perm[j + k]);
    }
  return perm;
}

std::array<uint8_t, 16> V6Profile::extractSalt(std::span<const uint8_t> block) const {
  const auto perm = V6ShufflePerm(ns.salt, mixRoundsHandshake, static_cast<uint32_t>(block.size()));
  std::array<uint8_t, 16> salt{};
  for (uint32_t i = 0; i < 16; ++i) {
    const uint8_t mask = static_cast<uint8_t>(V6Hash(ns.salt, 2, 20903, i) ^ (i * mixStrideHandshake));
    salt[i] = block[perm[i]] ^ mask;
  }
  return salt;
}

void V6Profile::writeSaltBlock(std::span<const uint8_t, 16> salt, std::span<uint8_t> block) const {
  const auto perm = V6ShufflePerm(ns.salt, mixRoundsHandshake, static_cast<uint32_t>(block.size()));
  for (uint32_t i = 0; i < 16; ++i) {
    const uint8_t mask = static_cast<uint8_t>(V6Hash(ns.salt, 2, 20903, i) ^ (i * mixStrideHandshake));
    block[perm[i]] = salt[i] ^ mask;
  }
}

void V6Profile::mixPaddingPayload(uint32_t seq, std::span<uint8_t> d, std::span<uint8_t> s) const {
  const size_t n = std::min(d.size(), s.size());
  if (n == 0) return;
  auto strided = [&](size_t start, size_t stride) {
    if (stride == 1) start = 0;
    for (size_t j = start; j < n; j += stride) std::swap(d[j], s[j]);
  };
  for (uint32_t r = 0; r < mixRounds; ++r) {
    const size_t stride = std::max<size_t>(mixStride + r % 3, 1);
    switch (mixMode) {
      case 0:
        strided(mixOffsetBase % stride, stride);
        break;
      case 1: {
        const size_t b = mixBlock;
        for (size_t x = (r % 2 == 0) ? 0 : b; x + b <= n; x += 2 * b)
          for (size_t j = x; j < x + b; ++j) std::swap(d[j], s[j]);
        break;
      }
      default:
        strided((mixOffsetBase + uint64_t(prf32(3, seq, r))) % stride, stride);
        break;
    }
  }
}

}  // namespace zarvo::snell
