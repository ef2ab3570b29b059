// The method table and the key material of the Shadowsocks methods: which
// AEAD a method runs, how its keys come from the password, and the chunk
// sealer that counts nonces.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "lib/crypto/aead.h"

namespace zarvo::shadowsocks {

using async::Task;
using crypto::Bytes;
using crypto::ConstBytes;
using Clock = std::function<std::chrono::system_clock::time_point()>;

enum class Kind { kNone, kAead, k2022 };

struct Suite {
  std::string_view name;
  Kind kind;
  size_t key_size;  // also the salt size
  Result<std::unique_ptr<crypto::Aead>> (*make)(ConstBytes key);
  bool aes_2022 = false;  // 2022 AES: separate UDP header, identity headers
  // 2022 ChaCha: the extended-nonce AEAD of the datagram layout.
  Result<std::unique_ptr<crypto::Aead>> (*make_udp)(ConstBytes key) = nullptr;
};

// The suite of a method name (exact, case-sensitive); nullptr if unknown.
const Suite* FindSuite(std::string_view name);
// "unknown method: " + name
Error UnknownMethod(std::string_view name);

inline constexpr size_t kTagSize = 16;
// The largest chunk payload: 0x3FFF for the AEAD methods, 0xFFFF for 2022.
inline size_t MaxChunk(Kind k) { return k == Kind::k2022 ? 0xFFFF : 0x3FFF; }

// The classic master key from a password: MD5 chained as OpenSSL's
// EVP_BytesToKey does without salt, cut to size.
std::vector<uint8_t> PasswordKey(std::string_view password, size_t size);
// The AEAD methods' session key: HKDF-SHA1(key, salt, "ss-subkey").
std::vector<uint8_t> AeadSubkey(ConstBytes key, ConstBytes salt);
// The 2022 keys derived with BLAKE3 from a key and a salt (or session id).
std::vector<uint8_t> SessionSubkey(ConstBytes key, ConstBytes salt);
std::vector<uint8_t> IdentitySubkey(ConstBytes key, ConstBytes salt);
// The first 16 bytes of the BLAKE3 hash of a user key: how an identity
// header names a user.
std::array<uint8_t, 16> UserHash(ConstBytes key);

// A 2022 password: one or more base64 keys separated by ':', each exactly
// key_size bytes long.
Result<std::vector<std::vector<uint8_t>>> ParseKeys(std::string_view password, size_t key_size);

// One AES block in ECB mode (the 2022 separate UDP header and the identity
// headers); the key is 16 or 32 bytes.
void AesBlock(ConstBytes key, const uint8_t in[16], uint8_t out[16], bool encrypt);

void RandomBytes(Bytes out);

// HChaCha with the given round count (8 or 20): a 32-byte subkey from a
// key and 16 input bytes.
void HChaCha(const uint8_t key[32], const uint8_t in[16], int rounds, uint8_t out[32]);
// The extended-nonce ChaCha-Poly1305 (key 32, nonce 24, tag 16) with 8 or 20
// rounds in both HChaCha and the AEAD; xchacha8 is the 8-round form.
Result<std::unique_ptr<crypto::Aead>> NewXChaChaPoly(ConstBytes key, int rounds);
Result<std::unique_ptr<crypto::Aead>> NewXChaCha8Poly1305(ConstBytes key);

// An AEAD with the little-endian nonce counter the stream framing uses.
class Sealer {
 public:
  Sealer() = default;
  explicit Sealer(std::unique_ptr<crypto::Aead> a) : aead_(std::move(a)) {}
  explicit operator bool() const { return aead_ != nullptr; }
  // out holds in.size() + kTagSize bytes.
  void Seal(uint8_t* out, ConstBytes in);
  Result<void> Open(uint8_t* out, ConstBytes in);

 private:
  void Next();
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 32> nonce_{};
};

Result<Sealer> MakeSealer(const Suite& s, ConstBytes subkey);

// The timestamp check of the 2022 headers.
inline constexpr std::chrono::seconds kMaxTimeSkew{30};
uint64_t UnixSeconds(const Clock& now);
bool TimestampOk(uint64_t ts, const Clock& now);

void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU64(std::vector<uint8_t>& out, uint64_t v);
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint64_t GetU64(const uint8_t* p);

}  // namespace zarvo::shadowsocks
