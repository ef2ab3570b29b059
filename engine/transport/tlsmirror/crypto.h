// Key schedule and record protection of hidden records: HKDF-Expand (no
// Extract) over the primary key and the carrier's hello randoms,
// AES-128-GCM with a nonce mask folded with a little-endian record counter,
// and the XChaCha20 keystream of the sequence watermark.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/transport/tlsmirror/config.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/chacha.h"

namespace zarvo::tlsmirror {

using crypto::Bytes;
using crypto::ConstBytes;

inline constexpr std::string_view kLabelC2S = ":c2s";
inline constexpr std::string_view kLabelS2C = ":s2c";

struct EncryptionKey {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> mask;
};
struct WatermarkKey {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 24> nonce;
};

// Each fails with "tlsmirror: invalid primary key size" unless the primary
// key has 32 bytes.
Result<EncryptionKey> DeriveEncryptionKey(ConstBytes primaryKey, std::string_view label,
                                          ConstBytes clientRandom, ConstBytes serverRandom);
Result<WatermarkKey> DeriveSequenceWatermarkingKey(ConstBytes primaryKey, std::string_view label,
                                                   ConstBytes clientRandom, ConstBytes serverRandom);
Result<std::array<uint8_t, 16>> DeriveSecondaryKey(ConstBytes primaryKey, std::string_view label);
Result<std::array<uint8_t, 16>> DeriveEnrollmentServerIdentifier(ConstBytes primaryKey);
Result<std::array<uint8_t, 16>> DeriveEnrollmentRequestKey(ConstBytes primaryKey, ConstBytes clientRandom,
                                                           ConstBytes serverRandom);

// 64-bit little-endian record counter; the first value is all zeros.
class NonceGenerator {
 public:
  std::array<uint8_t, 8> Next();

 private:
  std::array<uint8_t, 8> next_{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
};

// AES-GCM whose 8-byte per-record value is XORed into bytes 4..11 of the
// mask; no additional data.
class XorNonceAead {
 public:
  static Result<XorNonceAead> New(ConstBytes key, ConstBytes mask);
  size_t NonceSize() const { return 8; }
  size_t Overhead() const { return 16; }
  void Seal(std::vector<uint8_t>* dst, ConstBytes seq, ConstBytes plaintext) const;
  Result<void> Open(std::vector<uint8_t>* dst, ConstBytes seq, ConstBytes ciphertext) const;

 private:
  std::array<uint8_t, 12> NonceFor(ConstBytes seq) const;
  std::shared_ptr<const crypto::Aead> aead_;
  std::array<uint8_t, 12> mask_{};
};

class Encryptor {
 public:
  static Result<Encryptor> New(ConstBytes key, ConstBytes mask);
  // Appends ciphertext and tag to dst.
  void Seal(std::vector<uint8_t>* dst, ConstBytes plaintext);
  size_t NonceSize() const { return 8; }
  size_t Overhead() const { return 16; }

 private:
  explicit Encryptor(XorNonceAead a) : aead_(std::move(a)) {}
  NonceGenerator nonce_;
  XorNonceAead aead_;
};

// Opens records under exactly the next expected sequence number; a record
// that does not authenticate leaves that number waiting.
class Decryptor {
 public:
  static Result<Decryptor> New(ConstBytes key, ConstBytes mask);
  Result<void> Open(std::vector<uint8_t>* dst, ConstBytes ciphertext);
  size_t NonceSize() const { return 8; }
  size_t Overhead() const { return 16; }

 private:
  explicit Decryptor(XorNonceAead a) : aead_(std::move(a)) {}
  NonceGenerator nonce_;
  XorNonceAead aead_;
  std::optional<std::array<uint8_t, 8>> nextNonce_;
};

// The watermark keystream of one direction (XChaCha20, block 0 onwards).
Result<crypto::ChaChaStream> NewSequenceWatermark(ConstBytes primaryKey, std::string_view label,
                                                  ConstBytes clientRandom, ConstBytes serverRandom);

}  // namespace zarvo::tlsmirror
