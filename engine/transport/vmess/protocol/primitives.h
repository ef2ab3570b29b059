// The small primitives the VMess wire format is built from: the nested
// HMAC-SHA256 key derivation, the time-based auth ID, FNV-1a and CRC-32
// checksums, the SHAKE128 stream that masks chunk lengths, and AES-128 in
// CFB and single-block ECB form.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::vmessproto {

using ConstBytes = std::span<const uint8_t>;
using Bytes = std::span<uint8_t>;
using Key16 = std::array<uint8_t, 16>;

inline ConstBytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The key derivation of the AEAD header: HMAC-SHA256 keyed with the fixed
// salt, each path element wrapping the previous HMAC as the hash of a new
// HMAC, applied to key. 32 bytes.
std::array<uint8_t, 32> KDF(ConstBytes key, std::initializer_list<ConstBytes> path);
Key16 KDF16(ConstBytes key, std::initializer_list<ConstBytes> path);

// The command key of a user id: MD5(id || fixed suffix).
Key16 CmdKey(const Key16& id);

uint32_t Fnv1a32(ConstBytes b);
uint32_t Crc32(ConstBytes b);
Key16 Md5(ConstBytes b);
std::array<uint8_t, 32> Sha256(ConstBytes b);

// One AES-128 block encrypted or decrypted in ECB form.
Key16 AesEcbEncrypt(const Key16& key, const Key16& block);
Key16 AesEcbDecrypt(const Key16& key, const Key16& block);

// AES-128-CFB (128-bit feedback) as a stream: each call goes on where the
// previous one stopped. In place is allowed.
class AesCfb {
 public:
  AesCfb(const Key16& key, const Key16& iv, bool encrypt);
  ~AesCfb();
  AesCfb(const AesCfb&) = delete;
  AesCfb& operator=(const AesCfb&) = delete;
  void Apply(Bytes data);

 private:
  void* ctx_;
};

// SHAKE128 of a seed, read as an endless stream.
class Shake128Stream {
 public:
  explicit Shake128Stream(ConstBytes seed);
  void Read(Bytes out);
  uint16_t Next16();

 private:
  void Permute();
  std::array<uint64_t, 25> st_{};
  size_t pos_ = 0;  // next byte of the rate to hand out
};

// The auth ID of the AEAD header: the time in seconds, 4 random bytes and
// a CRC-32 of both, encrypted in one AES block under a key derived from the
// command key.
Key16 AuthIDKey(const Key16& cmd_key);
Key16 CreateAuthID(const Key16& cmd_key, int64_t unix_seconds, uint32_t random);
// Decrypts an auth ID: the time it carries when the checksum holds.
std::optional<int64_t> OpenAuthID(const Key16& auth_id_key, const Key16& auth_id);

}  // namespace zarvo::vmessproto
