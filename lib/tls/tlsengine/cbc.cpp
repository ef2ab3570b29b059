#include "lib/tls/tlsengine/cbc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "lib/tls/tlsengine/record.h"

namespace zarvo::tlsengine {

namespace {

constexpr size_t kMaxMac = 48;
// The padding of a record is at most 255 bytes plus its length byte.
constexpr size_t kMaxPadding = 256;

// Masks (all ones or zero) computed without a branch on their inputs. The
// barrier keeps the compiler from turning a mask back into a branch.
inline size_t Barrier(size_t x) {
  __asm__("" : "+r"(x));
  return x;
}
inline size_t MaskMsb(size_t x) { return 0 - (x >> (sizeof(size_t) * 8 - 1)); }
inline size_t MaskLt(size_t a, size_t b) { return Barrier(MaskMsb(a ^ ((a ^ b) | ((a - b) ^ b)))); }
inline size_t MaskGe(size_t a, size_t b) { return ~MaskLt(a, b); }
inline size_t MaskZero(size_t x) { return Barrier(MaskMsb(~x & (x - 1))); }
inline size_t MaskEq(size_t a, size_t b) { return MaskZero(a ^ b); }

const Error& BadRecordMac() {
  static const Error e("local error: tls: bad record MAC");
  return e;
}

const EVP_CIPHER* Cipher(const CipherSuite& s) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  static EVP_CIPHER* tdes = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
  if (s.tdes) return s.key_len == 24 ? tdes : nullptr;
  return s.key_len == 16 ? aes128 : s.key_len == 32 ? aes256 : nullptr;
}

const char* DigestName(RecordMac m) {
  switch (m) {
    case RecordMac::SHA1:
      return "SHA1";
    case RecordMac::SHA256:
      return "SHA256";
    case RecordMac::SHA384:
      return "SHA384";
    case RecordMac::None:
      break;
  }
  return nullptr;
}

// The MAC's pseudo-header: sequence number, then the record's type,
// version and (for MAC-then-encrypt, secret) data length.
void Header(uint8_t out[13], uint64_t seq, std::span<const uint8_t> record, size_t length) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  out[8] = record[0];
  out[9] = record[1];
  out[10] = record[2];
  out[11] = static_cast<uint8_t>(length >> 8);
  out[12] = static_cast<uint8_t>(length);
}

// Checks the padding of n decrypted bytes that end in at least `mac` MAC
// bytes before it, without a branch on the bytes: all ones when the
// padding is well-formed. `*pad_total` gets the padding's length with its
// length byte (zero when it is not well-formed).
size_t CheckPadding(const uint8_t* p, size_t n, size_t mac, size_t* pad_total) {
  size_t pad = p[n - 1];
  size_t good = MaskGe(n, mac + 1 + pad);
  // Every byte that could be padding is read, whatever pad says.
  size_t to_check = std::min(kMaxPadding, n);
  for (size_t i = 0; i < to_check; ++i) {
    size_t in_pad = MaskGe(pad, i);
    good &= ~(in_pad & (pad ^ p[n - 1 - i]));
  }
  good = MaskEq(good & 0xff, 0xff);
  *pad_total = good & (pad + 1);
  return good;
}

// Copies the MAC that starts at the secret offset `start` out of the n
// bytes: every position it could start at is read the same way, and the
// bytes land rotated, then are turned back with masks.
void CopyMac(const uint8_t* p, size_t n, size_t start, size_t mac, uint8_t* out) {
  uint8_t rotated[kMaxMac] = {};
  size_t end = start + mac;
  size_t scan = n > mac + kMaxPadding ? n - (mac + kMaxPadding) : 0;
  size_t in_mac = 0, rotate = 0, j = 0;
  for (size_t i = scan; i < n; ++i) {
    size_t started = MaskEq(i, start);
    in_mac |= started;
    in_mac &= MaskLt(i, end);
    rotate |= j & started;
    rotated[j] |= static_cast<uint8_t>(p[i] & in_mac);
    ++j;
    j &= MaskLt(j, mac);
  }
  for (size_t i = 0; i < mac; ++i) {
    uint8_t b = 0;
    for (size_t k = 0; k < mac; ++k) b |= static_cast<uint8_t>(rotated[k] & MaskEq(k, rotate));
    out[i] = b;
    ++rotate;
    rotate &= MaskLt(rotate, mac);
  }
}

}  // namespace

struct CbcCipher::Impl {
  const EVP_CIPHER* cipher = nullptr;
  std::vector<uint8_t> key;
  EVP_CIPHER_CTX* ctx = nullptr;
  int direction = -1;          // what ctx is keyed for: 1 encrypt, 0 decrypt
  EVP_MAC_CTX* mac = nullptr;  // keyed, never fed: each record works on a copy
  size_t mac_len = 0;
  bool etm = false;

  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_MAC_CTX_free(mac);
    OPENSSL_cleanse(key.data(), key.size());
  }

  // Sets the record's IV, keying the context for the direction first.
  void Begin(int enc, const uint8_t* iv) {
    if (direction != enc) {
      if (EVP_CipherInit_ex2(ctx, cipher, key.data(), iv, enc, nullptr) != 1) std::abort();
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      direction = enc;
      return;
    }
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, enc, nullptr) != 1) std::abort();
  }
  void Crypt(const uint8_t* in, size_t n, uint8_t* out) {
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) != 1 || static_cast<size_t>(outl) != n)
      std::abort();
  }
  // HMAC over the pseudo-header and the data (both public lengths).
  void Mac(const uint8_t header[13], ConstBytes data, uint8_t* out) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(mac);
    size_t outl = 0;
    if (!c || EVP_MAC_update(c, header, 13) != 1 || EVP_MAC_update(c, data.data(), data.size()) != 1 ||
        EVP_MAC_final(c, out, &outl, kMaxMac) != 1 || outl != mac_len)
      std::abort();
    EVP_MAC_CTX_free(c);
  }
  // The MAC of a MAC-then-encrypt record whose data length is secret:
  // `total` (public) is the decrypted length, data, MAC and padding.
  void MacConstantTime(const uint8_t header[13], const uint8_t* data, size_t data_len, size_t total,
                       uint8_t* out) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_TLS_DATA_SIZE, &total), OSSL_PARAM_END};
    size_t outl = 0;
    if (!c || EVP_MAC_CTX_set_params(c, params) != 1 || EVP_MAC_update(c, header, 13) != 1 ||
        EVP_MAC_update(c, data, data_len) != 1 || EVP_MAC_final(c, out, &outl, kMaxMac) != 1 ||
        outl != mac_len)
      std::abort();
    EVP_MAC_CTX_free(c);
  }
};

CbcCipher::CbcCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CbcCipher::~CbcCipher() = default;

Result<std::unique_ptr<CbcCipher>> CbcCipher::New(const CipherSuite& suite, ConstBytes key,
                                                  ConstBytes mac_key, bool encrypt_then_mac) {
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  const EVP_CIPHER* cipher = Cipher(suite);
  const char* digest = DigestName(suite.mac);
  if (!cipher || !hmac || !digest || key.size() != suite.key_len || mac_key.size() != suite.MacLen())
    return Fail(Error("tls: unsupported CBC cipher suite"));
  auto m = std::make_unique<Impl>();
  m->cipher = cipher;
  m->key.assign(key.begin(), key.end());
  m->ctx = EVP_CIPHER_CTX_new();
  m->mac = EVP_MAC_CTX_new(hmac);
  m->mac_len = suite.MacLen();
  m->etm = encrypt_then_mac;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0), OSSL_PARAM_END};
  if (!m->ctx || !m->mac || EVP_MAC_init(m->mac, mac_key.data(), mac_key.size(), params) != 1)
    return Fail(Error("tls: cannot set up the CBC record keys"));
  std::unique_ptr<CbcCipher> c(new CbcCipher(std::move(m)));
  c->block_ = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  return c;
}

size_t CbcCipher::OpenedSize(size_t record_size) const {
  size_t skip = kRecordHeaderSize + block_ + (impl_->etm ? impl_->mac_len : 0);
  return record_size > skip ? record_size - skip : 0;
}

void CbcCipher::Seal(uint64_t seq, uint8_t type, ConstBytes plain, std::vector<uint8_t>& out) {
  Impl& m = *impl_;
  size_t n = plain.size();
  // Encrypt-then-MAC pads the data alone; MAC-then-encrypt data and MAC.
  size_t inner = m.etm ? n : n + m.mac_len;
  size_t pad = (block_ - (inner + 1) % block_) % block_;
  size_t ct_len = inner + pad + 1;
  size_t len = block_ + ct_len + (m.etm ? m.mac_len : 0);
  uint8_t* rec = AppendRecord(out, type, len);
  uint8_t* iv = rec + kRecordHeaderSize;
  uint8_t* body = iv + block_;
  // TLS 1.1 on: a fresh unpredictable IV for every record.
  if (RAND_bytes(iv, static_cast<int>(block_)) != 1) std::abort();
  if (n > 0) std::memcpy(body, plain.data(), n);
  uint8_t header[13];
  if (!m.etm) {
    Header(header, seq, {rec, kRecordHeaderSize}, n);
    m.Mac(header, plain, body + n);
  }
  std::memset(body + inner, static_cast<int>(pad), pad + 1);
  m.Begin(1, iv);
  m.Crypt(body, ct_len, body);
  if (m.etm) {
    Header(header, seq, {rec, kRecordHeaderSize}, block_ + ct_len);
    m.Mac(header, {iv, block_ + ct_len}, body + ct_len);
  }
}

Result<std::span<uint8_t>> CbcCipher::Open(uint64_t seq, std::span<const uint8_t> record, uint8_t* dst) {
  Impl& m = *impl_;
  auto body = record.subspan(kRecordHeaderSize);
  size_t mac = m.mac_len;
  // Lengths are public: a record of an impossible size fails at once.
  size_t ct_len = body.size() >= block_ + (m.etm ? mac : 0) ? body.size() - block_ - (m.etm ? mac : 0) : 0;
  size_t min_ct = m.etm ? block_ : (mac + 1 + block_ - 1) / block_ * block_;
  if (ct_len < min_ct || ct_len % block_ != 0) return Fail(BadRecordMac());
  const uint8_t* iv = body.data();
  const uint8_t* ct = iv + block_;
  uint8_t header[13];

  if (m.etm) {
    // The MAC covers the IV and the ciphertext, so nothing is decrypted
    // before it checked out.
    uint8_t want[kMaxMac];
    Header(header, seq, record, block_ + ct_len);
    m.Mac(header, {iv, block_ + ct_len}, want);
    if (CRYPTO_memcmp(want, ct + ct_len, mac) != 0) return Fail(BadRecordMac());
    m.Begin(0, iv);
    m.Crypt(ct, ct_len, dst);
    size_t pad_total = 0;
    if (!CheckPadding(dst, ct_len, 0, &pad_total)) {
      OPENSSL_cleanse(dst, ct_len);
      return Fail(BadRecordMac());
    }
    return std::span<uint8_t>(dst, ct_len - pad_total);
  }

  m.Begin(0, iv);
  m.Crypt(ct, ct_len, dst);
  size_t pad_total = 0;
  size_t good = CheckPadding(dst, ct_len, mac, &pad_total);
  size_t data_len = ct_len - mac - pad_total;
  uint8_t got[kMaxMac], want[kMaxMac];
  CopyMac(dst, ct_len, data_len, mac, got);
  Header(header, seq, record, data_len);
  m.MacConstantTime(header, dst, data_len, ct_len, want);
  good &= MaskZero(static_cast<size_t>(CRYPTO_memcmp(want, got, mac)));
  if (!good) {
    OPENSSL_cleanse(dst, ct_len);
    return Fail(BadRecordMac());
  }
  return std::span<uint8_t>(dst, data_len);
}

}  // namespace zarvo::tlsengine
