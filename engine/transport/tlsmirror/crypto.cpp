#include "engine/transport/tlsmirror/crypto.h"

#include <cstring>
#include <string>

#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"

namespace zarvo::tlsmirror {

namespace {

const Error& ErrPrimaryKeySize() {
  static const Error e("tlsmirror: invalid primary key size");
  return e;
}

// HKDF-Expand with the secret used directly as the pseudorandom key.
void Expand(ConstBytes secret, std::string_view info1, std::string_view info2, Bytes out) {
  std::string info;
  info.reserve(info1.size() + info2.size());
  info.append(info1).append(info2);
  crypto::HkdfExpand(crypto::Digest::SHA256, secret,
                     ConstBytes(reinterpret_cast<const uint8_t*>(info.data()), info.size()), out);
}

std::vector<uint8_t> ConnectionSecret(ConstBytes primaryKey, ConstBytes clientRandom,
                                      ConstBytes serverRandom) {
  std::vector<uint8_t> s;
  s.reserve(primaryKey.size() + clientRandom.size() + serverRandom.size());
  s.insert(s.end(), primaryKey.begin(), primaryKey.end());
  s.insert(s.end(), clientRandom.begin(), clientRandom.end());
  s.insert(s.end(), serverRandom.begin(), serverRandom.end());
  return s;
}

constexpr std::string_view kEncryption = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-encryption";
constexpr std::string_view kNonceMask = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-noncemask";
constexpr std::string_view kWatermarkKey =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-encryption";
constexpr std::string_view kWatermarkNonce =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-noncemask";
constexpr std::string_view kSecondary = "v2ray-sv77RCEY-e8AhYsbD-BmFC7XRK:tlsmirror-secondary";
constexpr std::string_view kServerIdentifier =
    ":connection-enrollment-server-identifier-av38NNGF-TJvRw7C3-p8KM8yKd";
constexpr std::string_view kRequestKey = ":connection-enrollment-re78HQNM-CmpRnPbr-PNJVRMhu";

}  // namespace

Result<EncryptionKey> DeriveEncryptionKey(ConstBytes primaryKey, std::string_view label,
                                          ConstBytes clientRandom, ConstBytes serverRandom) {
  if (primaryKey.size() != 32) return Fail(ErrPrimaryKeySize());
  auto secret = ConnectionSecret(primaryKey, clientRandom, serverRandom);
  EncryptionKey k;
  Expand(secret, kEncryption, label, k.key);
  Expand(secret, kNonceMask, label, k.mask);
  return k;
}

Result<WatermarkKey> DeriveSequenceWatermarkingKey(ConstBytes primaryKey, std::string_view label,
                                                   ConstBytes clientRandom, ConstBytes serverRandom) {
  if (primaryKey.size() != 32) return Fail(ErrPrimaryKeySize());
  auto secret = ConnectionSecret(primaryKey, clientRandom, serverRandom);
  WatermarkKey k;
  Expand(secret, kWatermarkKey, label, k.key);
  Expand(secret, kWatermarkNonce, label, k.nonce);
  return k;
}

Result<std::array<uint8_t, 16>> DeriveSecondaryKey(ConstBytes primaryKey, std::string_view label) {
  if (primaryKey.size() != 32) return Fail(ErrPrimaryKeySize());
  std::array<uint8_t, 16> out;
  Expand(primaryKey, kSecondary, label, out);
  return out;
}

Result<std::array<uint8_t, 16>> DeriveEnrollmentServerIdentifier(ConstBytes primaryKey) {
  return DeriveSecondaryKey(primaryKey, kServerIdentifier);
}

Result<std::array<uint8_t, 16>> DeriveEnrollmentRequestKey(ConstBytes primaryKey, ConstBytes clientRandom,
                                                           ConstBytes serverRandom) {
  auto k = DeriveEncryptionKey(primaryKey, kRequestKey, clientRandom, serverRandom);
  if (!k) return Fail(k.error());
  return k->key;
}

std::array<uint8_t, 8> NonceGenerator::Next() {
  for (auto& b : next_) {
    if (++b != 0) break;
  }
  return next_;
}

Result<XorNonceAead> XorNonceAead::New(ConstBytes key, ConstBytes mask) {
  static const Error badMask("tlsmirror: invalid nonce mask size");
  if (mask.size() != 12) return Fail(badMask);
  auto a = crypto::NewAesGcm(key);
  if (!a) return Fail(a.error());
  XorNonceAead x;
  x.aead_ = std::move(*a);
  std::memcpy(x.mask_.data(), mask.data(), 12);
  return x;
}

std::array<uint8_t, 12> XorNonceAead::NonceFor(ConstBytes seq) const {
  std::array<uint8_t, 12> n = mask_;
  for (size_t i = 0; i < 8 && i < seq.size(); ++i) n[4 + i] ^= seq[i];
  return n;
}

void XorNonceAead::Seal(std::vector<uint8_t>* dst, ConstBytes seq, ConstBytes plaintext) const {
  auto n = NonceFor(seq);
  size_t at = dst->size();
  dst->resize(at + plaintext.size() + 16);
  aead_->Seal(Bytes(dst->data() + at, plaintext.size() + 16), n, plaintext, {});
}

Result<void> XorNonceAead::Open(std::vector<uint8_t>* dst, ConstBytes seq, ConstBytes ciphertext) const {
  if (ciphertext.size() < 16) return Fail(crypto::ErrOpen());
  auto n = NonceFor(seq);
  size_t at = dst->size();
  size_t len = ciphertext.size() - 16;
  dst->resize(at + len);
  auto r = aead_->Open(Bytes(dst->data() + at, len), n, ciphertext, {});
  if (!r) dst->resize(at);
  return r;
}

Result<Encryptor> Encryptor::New(ConstBytes key, ConstBytes mask) {
  auto a = XorNonceAead::New(key, mask);
  if (!a) return Fail(a.error());
  return Encryptor(std::move(*a));
}

void Encryptor::Seal(std::vector<uint8_t>* dst, ConstBytes plaintext) {
  auto seq = nonce_.Next();
  aead_.Seal(dst, seq, plaintext);
}

Result<Decryptor> Decryptor::New(ConstBytes key, ConstBytes mask) {
  auto a = XorNonceAead::New(key, mask);
  if (!a) return Fail(a.error());
  return Decryptor(std::move(*a));
}

Result<void> Decryptor::Open(std::vector<uint8_t>* dst, ConstBytes ciphertext) {
  if (!nextNonce_) nextNonce_ = nonce_.Next();
  auto r = aead_.Open(dst, *nextNonce_, ciphertext);
  if (!r) return r;
  nextNonce_.reset();
  return {};
}

Result<crypto::ChaChaStream> NewSequenceWatermark(ConstBytes primaryKey, std::string_view label,
                                                  ConstBytes clientRandom, ConstBytes serverRandom) {
  auto k = DeriveSequenceWatermarkingKey(primaryKey, label, clientRandom, serverRandom);
  if (!k) return Fail(k.error());
  return crypto::ChaChaStream::New(k->key, k->nonce, 20);
}

}  // namespace zarvo::tlsmirror
