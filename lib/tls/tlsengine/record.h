// Record protection: TLS 1.3 (RFC 8446 section 5) and TLS 1.2 with AEAD
// or CBC suites.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/tls/tlsengine/keyschedule.h"

namespace zarvo::tlsengine {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = 16384 + 256;
// TLS 1.2 allows more expansion (CBC padding up to 255 bytes).
inline constexpr size_t kMaxCiphertext12 = 16384 + 2048;

class CbcCipher;

// Appends a record header (version 1.2) for a body of `body_len` bytes and
// room for the body; returns where the record starts in `out`.
inline uint8_t* AppendRecord(std::vector<uint8_t>& out, uint8_t type, size_t body_len) {
  size_t at = out.size();
  out.resize(at + kRecordHeaderSize + body_len);
  uint8_t* rec = out.data() + at;
  rec[0] = type;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<uint8_t>(body_len >> 8);
  rec[4] = static_cast<uint8_t>(body_len);
  return rec;
}

// record_size_limit (RFC 8449) of one connection. It counts once both sides
// sent the extension; the values are the extension's own: in TLS 1.3 they
// cover the inner plaintext (content type byte included), in TLS 1.2 the
// content alone.
struct RecordSizeLimit {
  uint16_t own = 0;   // what we sent (0: nothing)
  uint16_t peer = 0;  // what the peer sent (0: nothing)
  bool tls13 = true;

  bool Negotiated() const { return own != 0 && peer != 0; }
  // Content bytes per record we may send.
  size_t SendFragment() const;
  // Most plaintext bytes a received record may hold: the inner plaintext
  // (content, type, padding) in TLS 1.3, the content in TLS 1.2.
  size_t ReceiveLimit() const;
};
// The extension's value; malformed is a decode_error, below 64 an
// illegal_parameter.
Result<uint16_t> ParseRecordSizeLimit(ConstBytes data);
inline constexpr uint16_t kRecordSizeLimitTLS13 = 16384 + 1;

class RecordCipher {
 public:
  // Keys of a traffic secret under a suite.
  static Result<RecordCipher> New(const CipherSuite& suite, ConstBytes traffic_secret);
  // TLS 1.2 keys from the key block: AES-GCM takes a 4-byte implicit salt
  // and sends an 8-byte explicit nonce; ChaCha20-Poly1305 a 12-byte IV; CBC
  // suites take no IV but a MAC key, and MAC the ciphertext instead of the
  // data when encrypt-then-MAC was negotiated.
  static Result<RecordCipher> New12(const CipherSuite& suite, ConstBytes key, ConstBytes iv,
                                    ConstBytes mac_key = {}, bool encrypt_then_mac = false);
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  ~RecordCipher();
  bool tls12() const { return tls12_; }

  // Appends one protected record holding `plain` as content of `type`
  // (TLS 1.2: the record's own type).
  void Seal(uint8_t type, ConstBytes plain, std::vector<uint8_t>& out);
  // Opens a whole record (header included) in place. On success `plain`
  // views the content inside `record` and the inner type is returned.
  Result<uint8_t> Open(std::span<uint8_t> record, std::span<uint8_t>& plain);
  // The same into `dst`, which holds at least OpenedSize(record.size())
  // bytes and does not overlap the record (so data can land straight in a
  // reader's buffer); `plain` views the content inside `dst`. On a bad
  // record `dst` is wiped.
  Result<uint8_t> OpenTo(std::span<const uint8_t> record, std::span<uint8_t> dst, std::span<uint8_t>& plain);
  // What opening a record of this size (header included) writes.
  size_t OpenedSize(size_t record_size) const;

 private:
  RecordCipher() = default;
  void Nonce(uint8_t out[12]) const;
  size_t ExplicitNonceSize() const;
  Result<uint8_t> OpenImpl(std::span<const uint8_t> record, uint8_t* dst, std::span<uint8_t>& plain);
  std::unique_ptr<crypto::Aead> aead_;
  std::unique_ptr<CbcCipher> cbc_;  // TLS 1.2 CBC suites, instead of aead_
  std::array<uint8_t, 12> iv_{};
  uint64_t seq_ = 0;
  bool tls12_ = false;
  bool explicit_nonce_ = false;
};

}  // namespace zarvo::tlsengine
