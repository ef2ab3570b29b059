// What the ShadowsocksR plugins share: digests and HMACs, the xorshift128+
// generator, CRC-32 and Adler-32, the two random sources and the clock the
// plugins draw from, the password key derivation and a byte queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"

namespace zarvo::constant {
class Clock;
}

namespace zarvo::ssr::tools {

using net::Bytes;
using net::ConstBytes;

std::vector<uint8_t> HmacMD5(ConstBytes key, ConstBytes data);
std::vector<uint8_t> HmacSHA1(ConstBytes key, ConstBytes data);
std::vector<uint8_t> MD5Sum(ConstBytes data);
std::vector<uint8_t> SHA1Sum(ConstBytes data);

// zlib's CRC-32 (IEEE) and Adler-32.
uint32_t Crc32(ConstBytes data);
uint32_t Adler32(ConstBytes data);

// The classic key derivation of the stream ciphers (chained MD5).
std::vector<uint8_t> Kdf(std::string_view password, size_t length);
// Standard Base64 with padding.
std::string Base64(ConstBytes data);
// One AES-128 block encryption (CBC over a zero IV of one block is the same).
Result<std::array<uint8_t, 16>> Aes128Block(ConstBytes key16, ConstBytes block16);

// xorshift128+ with unsigned 64-bit wrapping arithmetic.
struct XorShift128Plus {
  uint64_t s0 = 0, s1 = 0;
  uint64_t Next();
  // Little-endian words from the first 16 bytes (zero-extended when short).
  void InitFromBin(ConstBytes bin);
  // Word 0 from length (16-bit LE) and bin[2..8), word 1 from bin[8..16),
  // then four steps thrown away. bin holds at least 16 bytes.
  void InitFromBinAndLength(ConstBytes bin, size_t length);
};

// The random sources and the clock the plugins draw from: a fast shared
// pseudo-random generator, the cryptographic random source, and the Unix
// time in seconds. Tests hand in fixed ones.
class Sources {
 public:
  virtual ~Sources() = default;
  // 64 pseudo-random bits.
  virtual uint64_t Uint64() = 0;
  // Bytes from the cryptographic random source.
  virtual void Fill(Bytes out) = 0;
  // Unix time in seconds.
  virtual int64_t Now() = 0;

  // Uniform in [0, n); n > 0.
  uint64_t Intn(uint64_t n) { return Uint64() % n; }
  // A 53-bit fraction in [0, 1).
  double Float64() { return static_cast<double>(Uint64() >> 11) / 9007199254740992.0; }
  void Append(std::vector<uint8_t>& out, size_t n);
};
using SourcesPtr = std::shared_ptr<Sources>;

// The system sources: a locked 64-bit generator seeded from the system's
// secure random bytes, those bytes themselves, and clock's time.
SourcesPtr SystemSources(std::shared_ptr<const constant::Clock> clock);

// A growable byte queue: appended at the end, consumed from the front.
class ByteQueue {
 public:
  const uint8_t* data() const { return v_.data() + off_; }
  uint8_t* data() { return v_.data() + off_; }
  size_t size() const { return v_.size() - off_; }
  bool empty() const { return size() == 0; }
  ConstBytes view() const { return {data(), size()}; }
  void Append(ConstBytes b);
  void Drop(size_t n);
  void Clear() {
    v_.clear();
    off_ = 0;
  }
  // Copies up to out.size() bytes to out and drops them; the count.
  size_t Take(Bytes out);
  void MoveTo(ByteQueue& dst) {
    dst.Append(view());
    Clear();
  }

 private:
  std::vector<uint8_t> v_;
  size_t off_ = 0;
};

inline void PutLE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace zarvo::ssr::tools
