// Control-packet protection with a pre-shared static key: tls-auth (an HMAC
// tag), tls-crypt (AES-256-CTR and an HMAC-SHA256 tag) and tls-crypt-v2
// (tls-crypt with a per-client key and the server-wrapped client key).
//
// A static key is two 128-byte keys (key 0, key 1), each 64 bytes of cipher
// key then 64 bytes of HMAC key. Outgoing / incoming:
//   tls-auth, no direction: 0 / 0; direction "0": 0 / 1; "1": 1 / 0
//   tls-crypt, tls-crypt-v2 (client): 1 / 0
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/transport/openvpn/packet.h"
#include "lib/crypto/kdf.h"

namespace zarvo::openvpn {

// header (9) · tag · packet id (4) · packet time (4) · body; the tag is the
// HMAC over id · time · header · body.
class TLSAuth final : public ControlCryptor {
 public:
  Result<Unwrapped> Unwrap(ConstBytes packet) const override;
  Result<std::vector<uint8_t>> Wrap(ConstBytes header, uint32_t packet_id, uint32_t packet_time,
                                    ConstBytes body) const override;
  size_t TagSize() const { return tagSize_; }

 private:
  friend Result<std::shared_ptr<TLSAuth>> NewTLSAuth(ConstBytes, std::string_view, std::string_view);
  TLSAuth() = default;
  std::vector<uint8_t> tag(ConstBytes key, ConstBytes id_time, ConstBytes header, ConstBytes body) const;

  crypto::Digest newHash_ = crypto::Digest::SHA256;
  size_t tagSize_ = 0;
  std::vector<uint8_t> encryptHMACKey_, decryptHMACKey_;
};

// header (9) · packet id (4) · packet time (4) · tag (32) · body encrypted;
// the tag is HMAC-SHA256 over the first 17 bytes and the plain body, and
// its first 16 bytes are the counter block of the body's AES-256-CTR.
class TLSCrypt : public ControlCryptor {
 public:
  Result<Unwrapped> Unwrap(ConstBytes packet) const override;
  Result<std::vector<uint8_t>> Wrap(ConstBytes header, uint32_t packet_id, uint32_t packet_time,
                                    ConstBytes body) const override;

 private:
  friend Result<std::shared_ptr<TLSCrypt>> NewTLSCrypt(ConstBytes, bool);
  TLSCrypt() = default;

  std::vector<uint8_t> encryptCipherKey_, encryptHMACKey_, decryptCipherKey_, decryptHMACKey_;
};

// tls-crypt under the client's own key, plus the wrapped client key that
// the control channel appends to the first V3 hard reset.
class TLSCryptV2 final : public ControlCryptor {
 public:
  Result<Unwrapped> Unwrap(ConstBytes packet) const override { return crypt_->Unwrap(packet); }
  Result<std::vector<uint8_t>> Wrap(ConstBytes header, uint32_t packet_id, uint32_t packet_time,
                                    ConstBytes body) const override {
    return crypt_->Wrap(header, packet_id, packet_time, body);
  }
  ConstBytes WrappedClientKey() const override { return wrappedClientKey_; }

 private:
  friend Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(ConstBytes, ConstBytes);
  TLSCryptV2() = default;

  std::shared_ptr<TLSCrypt> crypt_;
  std::vector<uint8_t> wrappedClientKey_;
};

Result<std::shared_ptr<TLSAuth>> NewTLSAuth(ConstBytes key, std::string_view key_direction, std::string_view auth);
// client picks the client's direction (the client always passes true).
Result<std::shared_ptr<TLSCrypt>> NewTLSCrypt(ConstBytes key, bool client);
Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(ConstBytes client_key, ConstBytes wrapped_key);

// The protection a prepared configuration asks for (tls-crypt-v2 over
// tls-crypt over tls-auth), or none.
Result<std::shared_ptr<const ControlCryptor>> NewControlCryptor(const ClientConfig& cfg);

}  // namespace zarvo::openvpn
