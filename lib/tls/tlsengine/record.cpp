/*
 * Protects and opens TLS records for one direction of a connection, and works out the record sizes
 * that record_size_limit permits. New and New12 set up either an AEAD or a CBC cipher, and Seal
 * and OpenImpl branch on that choice and on tls12_. Both advance the same seq_, which feeds the
 * nonce and the additional data, so an object must either seal or open, and must see records in
 * wire order. Open and OpenTo differ just in where the plaintext lands.
 */
#include "lib/tls/tlsengine/record.h"

#include <algorithm>

#include "lib/crypto/aeads.h"
#include "lib/tls/tlsengine/alert.h"
#include "lib/tls/tlsengine/cbc.h"

namespace zarvo::tlsengine {

size_t RecordSizeLimit::SendFragment() const {
  if (!Negotiated()) return kMaxPlaintext;
  // The TLS 1.3 limit counts the content type byte, so one is taken off: a peer value of 64 leaves
  // 63 content bytes, and 65535 is capped at 16385, leaving 16384.
  if (tls13) return std::min<size_t>(peer, kRecordSizeLimitTLS13) - 1;
  return std::min<size_t>(peer, kMaxPlaintext);
}

size_t RecordSizeLimit::ReceiveLimit() const {
  size_t max = tls13 ? kRecordSizeLimitTLS13 : kMaxPlaintext;
  return Negotiated() ? std::min<size_t>(own, max) : max;
}

Result<uint16_t> ParseRecordSizeLimit(ConstBytes data) {
  if (data.size() != 2)
    return Fail(AlertError(kAlertDecodeError, "tls: malformed record_size_limit extension"));
  // Big-endian, so the bytes 0x40 0x01 give 16385.
  uint16_t v = static_cast<uint16_t>(data[0] << 8 | data[1]);
  if (v < 64) return Fail(AlertError(kAlertIllegalParameter, "tls: record_size_limit below 64"));
  return v;
}

Result<RecordCipher> RecordCipher::New(const CipherSuite& suite, ConstBytes secret) {
  RecordCipher c;
  auto key = ExpandLabel(suite.hash, secret, "key", {}, suite.key_len);
  auto iv = ExpandLabel(suite.hash, secret, "iv", {}, 12);
  auto aead = suite.chacha ? crypto::NewChaCha20Poly1305(key) : crypto::NewAesGcm(key);
  if (!aead) return Fail(aead.error());
  c.aead_ = std::move(*aead);
  std::copy(iv.begin(), iv.end(), c.iv_.begin());
  return c;
}

// Defaulted here because the header just declares CbcCipher, and unique_ptr needs the full type to
// destroy it.
RecordCipher::RecordCipher(RecordCipher&&) noexcept = default;
RecordCipher& RecordCipher::operator=(RecordCipher&&) noexcept = default;
RecordCipher::~RecordCipher() = default;

Result<RecordCipher> RecordCipher::New12(const CipherSuite& suite, ConstBytes key, ConstBytes iv,
                                         ConstBytes mac_key, bool encrypt_then_mac) {
  RecordCipher c;
  if (suite.cbc()) {
    auto cbc = CbcCipher::New(suite, key, mac_key, encrypt_then_mac);
    if (!cbc) return Fail(cbc.error());
    c.cbc_ = std::move(*cbc);
    c.tls12_ = true;
    return c;
  }
  auto aead = suite.chacha ? crypto::NewChaCha20Poly1305(key) : crypto::NewAesGcm(key);
  if (!aead) return Fail(aead.error());
  c.aead_ = std::move(*aead);
  c.tls12_ = true;
  // AES-GCM passes a 4-byte salt as iv, which fills the front of iv_; ChaCha20 passes all 12
  // bytes. The copy below does not check the length, so iv must not exceed 12 bytes.
  c.explicit_nonce_ = !suite.chacha;
  std::copy(iv.begin(), iv.end(), c.iv_.begin());
  return c;
}

size_t RecordCipher::ExplicitNonceSize() const {
  if (cbc_) return cbc_->IvSize();
  return explicit_nonce_ ? 8 : 0;
}

// With an explicit nonce this is the salt followed by seq_; otherwise seq_ is XORed into the last
// 8 bytes of iv_, so seq_ = 1 flips the lowest bit of the last byte. A repeated seq_ under one key
// would repeat the nonce.
void RecordCipher::Nonce(uint8_t out[12]) const {
  if (explicit_nonce_) {
    for (int i = 0; i < 4; ++i) out[i] = iv_[static_cast<size_t>(i)];
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  for (int i = 0; i < 12; ++i) out[i] = iv_[static_cast<size_t>(i)];
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

void RecordCipher::Seal(uint8_t type, ConstBytes plain, std::vector<uint8_t>& out) {
  if (cbc_) {
    cbc_->Seal(seq_++, type, plain, out);
    return;
  }
  if (tls12_) {
    size_t expl = explicit_nonce_ ? 8 : 0;
    size_t len = expl + plain.size() + aead_->Overhead();
    // The resize may move the buffer, so `plain` must not view `out`.
    uint8_t* rec = AppendRecord(out, type, len);
    uint8_t nonce[12];
    Nonce(nonce);
    if (explicit_nonce_) std::copy(nonce + 4, nonce + 12, rec + kRecordHeaderSize);
    uint8_t ad[13];
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    ad[8] = type;
    ad[9] = 0x03;
    ad[10] = 0x03;
    // TLS 1.2 authenticates the plaintext length, not the longer length in the header.
    ad[11] = static_cast<uint8_t>(plain.size() >> 8);
    ad[12] = static_cast<uint8_t>(plain.size());
    std::span<uint8_t> body(rec + kRecordHeaderSize + expl, plain.size() + aead_->Overhead());
    std::copy(plain.begin(), plain.end(), body.begin());
    aead_->Seal(body, {nonce, 12}, body.first(plain.size()), {ad, 13});
    ++seq_;
    return;
  }
  size_t inner = plain.size() + 1;
  size_t len = inner + aead_->Overhead();
  uint8_t* rec = AppendRecord(out, kApplicationData, len);
  std::copy(plain.begin(), plain.end(), rec + kRecordHeaderSize);
  // The real type travels encrypted behind the content, while the header says application data.
  // Ten content bytes with a 16-byte tag make a body of 27.
  rec[kRecordHeaderSize + plain.size()] = type;
  uint8_t nonce[12];
  Nonce(nonce);
  std::span<uint8_t> body(rec + kRecordHeaderSize, len);
  aead_->Seal(body, {nonce, 12}, body.first(inner), {rec, kRecordHeaderSize});
  ++seq_;
}

size_t RecordCipher::OpenedSize(size_t record_size) const {
  if (cbc_) return cbc_->OpenedSize(record_size);
  // In TLS 1.3 the result still counts the type byte and padding, so it is an upper bound on the
  // content: a 32-byte record with a 16-byte tag gives 11.
  size_t skip = kRecordHeaderSize + ExplicitNonceSize() + aead_->Overhead();
  return record_size > skip ? record_size - skip : 0;
}

Result<uint8_t> RecordCipher::Open(std::span<uint8_t> record, std::span<uint8_t>& plain) {
  // In place: the plaintext starts where the ciphertext does.
  return OpenImpl(record, record.data() + std::min(record.size(), kRecordHeaderSize + ExplicitNonceSize()),
                  plain);
}

Result<uint8_t> RecordCipher::OpenTo(std::span<const uint8_t> record, std::span<uint8_t> dst,
                                     std::span<uint8_t>& plain) {
  if (dst.size() < OpenedSize(record.size())) {
    static const Error kSmall("tls: record opened into a short buffer");
    return Fail(kSmall);
  }
  return OpenImpl(record, dst.data(), plain);
}

// Expects at least a whole header in `record`. A record that fails authentication leaves seq_
// unchanged.
Result<uint8_t> RecordCipher::OpenImpl(std::span<const uint8_t> record, uint8_t* dst,
                                       std::span<uint8_t>& plain) {
  static const Error kBadRecordMac("local error: tls: bad record MAC");
  if (cbc_) {
    auto p = cbc_->Open(seq_, record, dst);
    if (!p) return Fail(p.error());
    ++seq_;
    plain = *p;
    return record[0];
  }
  auto body = record.subspan(kRecordHeaderSize);
  if (tls12_) {
    size_t expl = ExplicitNonceSize();
    if (body.size() < expl + aead_->Overhead()) return Fail(kBadRecordMac);
    uint8_t nonce[12];
    Nonce(nonce);
    // The nonce comes from the record, but the additional data uses our own seq_, so a replayed or
    // reordered record fails to open.
    if (explicit_nonce_) std::copy(body.begin(), body.begin() + 8, nonce + 4);
    auto ct = body.subspan(expl);
    size_t n = ct.size() - aead_->Overhead();
    uint8_t ad[13];
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    ad[8] = record[0];
    ad[9] = record[1];
    ad[10] = record[2];
    ad[11] = static_cast<uint8_t>(n >> 8);
    ad[12] = static_cast<uint8_t>(n);
    std::span<uint8_t> out(dst, n);
    if (!aead_->Open(out, {nonce, 12}, ct, {ad, 13})) return Fail(kBadRecordMac);
    ++seq_;
    plain = out;
    return record[0];
  }
  // The extra byte is the inner content type, which even an empty record carries.
  if (body.size() < aead_->Overhead() + 1) return Fail(kBadRecordMac);
  uint8_t nonce[12];
  Nonce(nonce);
  std::span<uint8_t> out(dst, body.size() - aead_->Overhead());
  if (!aead_->Open(out, {nonce, 12}, body, record.first(kRecordHeaderSize))) return Fail(kBadRecordMac);
  ++seq_;
  // Strip the zero padding; the last non-zero byte is the real type.
  size_t n = out.size();
  while (n > 0 && out[n - 1] == 0) --n;
  if (n == 0) {
    static const Error kNoType("tls: record with no content type");
    return Fail(kNoType);
  }
  plain = out.first(n - 1);
  return out[n - 1];
}

}  // namespace zarvo::tlsengine
