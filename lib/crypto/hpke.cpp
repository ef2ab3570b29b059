// HPKE base mode on OpenSSL's HMAC, X25519 and P-256 and the package's AEADs.
#include "lib/crypto/hpke.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/x25519.h"

namespace zarvo::crypto::hpke {
namespace {

// Turns a recipient's public key into a one-way encrypted channel. Setup derives or takes a
// private key, runs Diffie-Hellman, condenses the result with both public keys into a shared
// secret, and KeySchedule expands that into the AEAD key, base nonce and exporter secret held in
// Context::State. Sender and recipient run the same steps with the roles of the keys swapped, so
// they agree only if suite, info and key bytes match exactly. Afterwards Seal and Open share one
// sequence counter, which makes the nonces and forces messages to be opened in the order they were
// sealed.
constexpr size_t kNonceSize = 12;
// The output size of SHA-512, the largest hash KdfHash returns. It sizes the stack buffers in Kdf,
// so adding a longer hash means raising it.
constexpr size_t kMaxHash = 64;

// A view without a terminating zero; the characters must outlive it, which string literals do.
ConstBytes Str(std::string_view s) {
  return ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Append(std::vector<uint8_t>& v, ConstBytes b) { v.insert(v.end(), b.begin(), b.end()); }
// Big-endian, as the labels and suite identifiers need: 0x0020 is appended as 00 20.
void AppendU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// HKDF (RFC 5869) over one hash; suite_id is the domain of the labels.
class Kdf {
 public:
  Kdf(const EVP_MD* md, std::vector<uint8_t> suite_id) : md_(md), suite_id_(std::move(suite_id)) {}

  size_t HashSize() const { return static_cast<size_t>(EVP_MD_get_size(md_)); }

  // The HMAC key is the salt and the message is "HPKE-v1" || suite_id || label || ikm, so the same
  // input under another label or suite gives an unrelated key.
  std::vector<uint8_t> LabeledExtract(ConstBytes salt, std::string_view label, ConstBytes ikm) const {
    std::vector<uint8_t> in;
    Append(in, Str("HPKE-v1"));
    Append(in, suite_id_);
    Append(in, Str(label));
    Append(in, ikm);
    // Declared outside the if because salt may go on pointing at it until Mac has run.
    uint8_t zeros[kMaxHash] = {};
    if (salt.empty()) salt = ConstBytes(zeros, HashSize());  // an absent salt is HashLen zeros
    std::vector<uint8_t> prk(HashSize());
    Mac(salt, in, prk.data());
    detail::Wipe(in.data(), in.size());
    return prk;
  }

  // Fills out exactly. The block counter is one byte, so out may be at most 255 hash lengths;
  // Export checks this, and the other callers ask for at most 64 bytes.
  void LabeledExpand(ConstBytes prk, std::string_view label, ConstBytes info, Bytes out) const {
    std::vector<uint8_t> labeled;
    // The requested length is part of the HMAC input, so a 16-byte result is not a prefix of the
    // 32-byte one under the same label.
    AppendU16(labeled, static_cast<uint16_t>(out.size()));
    Append(labeled, Str("HPKE-v1"));
    Append(labeled, suite_id_);
    Append(labeled, Str(label));
    Append(labeled, info);
    // T(i) = HMAC(prk, T(i-1) || info || i)
    const size_t h = HashSize();
    std::vector<uint8_t> block;
    uint8_t t[kMaxHash];
    size_t done = 0;
    // With SHA-256 and a 50-byte out, round 1 copies 32 bytes and round 2 the remaining 18. An
    // empty out runs no round at all.
    for (uint8_t i = 1; done < out.size(); ++i) {
      // Round 1 takes nothing from t, which is not yet set. Later rounds copy the previous block
      // out of t, so Mac can then overwrite t without touching its own input.
      block.assign(t, t + (i == 1 ? 0 : h));
      Append(block, labeled);
      block.push_back(i);
      Mac(prk, block, t);
      const size_t n = std::min(h, out.size() - done);
      std::memcpy(out.data() + done, t, n);
      done += n;
    }
    detail::Wipe(t, sizeof t);
    detail::Wipe(block.data(), block.size());
  }

  // The same expansion into a new vector of n bytes; n = 0 gives an empty one, as for the key of
  // an export-only suite.
  std::vector<uint8_t> LabeledExpand(ConstBytes prk, std::string_view label, ConstBytes info,
                                     size_t n) const {
    std::vector<uint8_t> out(n);
    LabeledExpand(prk, label, info, out);
    return out;
  }

 private:
  // Writes HashSize() bytes to out, which must have room for them.
  void Mac(ConstBytes key, ConstBytes data, uint8_t* out) const {
    unsigned int n = 0;
    if (!HMAC(md_, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n))
      detail::Misuse("hpke: hmac failed");
  }

  const EVP_MD* md_;
  std::vector<uint8_t> suite_id_;
};

// Null only for a value outside the enum, which Valid keeps from reaching KeySchedule.
const EVP_MD* KdfHash(KdfId id) {
  switch (id) {
    case KdfId::kHkdfSha256:
      return EVP_sha256();
    case KdfId::kHkdfSha384:
      return EVP_sha384();
    case KdfId::kHkdfSha512:
      return EVP_sha512();
  }
  return nullptr;
}

size_t AeadKeySize(AeadId id) {
  switch (id) {
    case AeadId::kAes128Gcm:
      return 16;
    case AeadId::kAes256Gcm:
    case AeadId::kChaCha20Poly1305:
      return 32;
    case AeadId::kExportOnly:
      return 0;
  }
  return 0;
}

const Error& ErrSuite() {
  static const Error e("hpke: unsupported suite");
  return e;
}
const Error& ErrPublicKey() {
  static const Error e("hpke: invalid public key");
  return e;
}
const Error& ErrPrivateKey() {
  static const Error e("hpke: invalid private key");
  return e;
}
const Error& ErrEnc() {
  static const Error e("hpke: invalid encapsulated key");
  return e;
}

// Suite fields may be enum values cast from arbitrary numbers, so both setup paths call this
// before any switch or key size depends on them.
bool Valid(const Suite& s) {
  return Supported(static_cast<uint16_t>(s.kem)) &&
         Supported(static_cast<uint16_t>(s.kdf), static_cast<uint16_t>(s.aead));
}

// ---- the KEMs: DHKEM(X25519, HKDF-SHA256) and DHKEM(P-256, HKDF-SHA256) ----

Kdf KemKdf(KemId kem) {
  std::vector<uint8_t> id;
  Append(id, Str("KEM"));
  AppendU16(id, static_cast<uint16_t>(kem));
  return Kdf(EVP_sha256(), std::move(id));
}

// Does not check the length: b must already be known to hold 32 bytes.
std::span<const uint8_t, 32> Key32(ConstBytes b) { return std::span<const uint8_t, 32>(b.data(), 32); }

// Clears the number before freeing it, since these hold private scalars and the shared x
// coordinate.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

const EC_GROUP* P256() {
  // Created once on first use and kept for the life of the process, so the pointer may be used
  // freely and must not be freed.
  static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (!g) detail::Misuse("hpke: OpenSSL lacks P-256");
  return g;
}

// A P-256 scalar in [1, n), or null.
BnPtr P256Scalar(ConstBytes sk) {
  if (sk.size() != 32) return nullptr;
  BnPtr k(BN_bin2bn(sk.data(), 32, nullptr));
  if (!k) detail::Misuse("hpke: out of memory");
  // Asks OpenSSL for its constant-time paths, because k is a secret.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // Zero would give the point at infinity, and values from n upward would repeat smaller scalars.
  if (BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(P256())) >= 0) return nullptr;
  return k;
}

// k * point (the base point when point is null); OpenSSL's ECDH does the same.
PointPtr P256Mul(const BIGNUM* k, const EC_POINT* point, BN_CTX* ctx) {
  PointPtr r(EC_POINT_new(P256()));
  // EC_POINT_mul computes n * G + m * q. The scalar goes in the m place with a given point and in
  // the n place for the base point. A null ctx is allowed; OpenSSL then makes its own.
  const bool ok = r && (point ? EC_POINT_mul(P256(), r.get(), nullptr, point, k, ctx)
                              : EC_POINT_mul(P256(), r.get(), k, nullptr, nullptr, ctx)) == 1;
  if (!ok) detail::Misuse("hpke: P-256 multiplication failed");
  return r;
}

size_t PublicKeySize(KemId kem) { return kem == KemId::kDhkemP256HkdfSha256 ? 65 : 32; }

// Fails only for a private key of the wrong length or, on P-256, one out of range. Every kem other
// than X25519 takes the P-256 path, so callers with an unchecked kem must test it first.
Result<std::vector<uint8_t>> PublicOf(KemId kem, ConstBytes sk) {
  if (kem == KemId::kDhkemX25519HkdfSha256) {
    if (sk.size() != 32) return Fail(ErrPrivateKey());
    const X25519Key pk = X25519PublicKey(Key32(sk));
    return std::vector<uint8_t>(pk.begin(), pk.end());
  }
  auto k = P256Scalar(sk);
  if (!k) return Fail(ErrPrivateKey());
  BnCtxPtr ctx(BN_CTX_new());
  auto p = P256Mul(k.get(), nullptr, ctx.get());
  std::vector<uint8_t> out(65);
  if (EC_POINT_point2oct(P256(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) !=
      65)
    detail::Misuse("hpke: P-256 encoding failed");
  return out;
}

// DH(sk, pk): the X25519 secret, or the x coordinate of the P-256 product.
// Nothing but a valid point of the right size gets through.
Result<std::vector<uint8_t>> Dh(KemId kem, ConstBytes sk, ConstBytes pk, const Error& bad_peer) {
  if (kem == KemId::kDhkemX25519HkdfSha256) {
    auto s = X25519SharedSecret(Key32(sk), pk);
    if (!s) return Fail(bad_peer);
    std::vector<uint8_t> out(s->begin(), s->end());
    detail::Wipe(s->data(), s->size());
    return out;
  }
  auto k = P256Scalar(sk);
  if (!k) return Fail(ErrPrivateKey());
  // Only the uncompressed form is accepted; compressed points start with 02 or 03. The size test
  // comes first so that pk[0] exists.
  if (pk.size() != 65 || pk[0] != 0x04) return Fail(bad_peer);
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr peer(EC_POINT_new(P256()));
  // oct2point refuses points off the curve.
  if (!ctx || !peer || EC_POINT_oct2point(P256(), peer.get(), pk.data(), pk.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(P256(), peer.get()))
    return Fail(bad_peer);
  auto r = P256Mul(k.get(), peer.get(), ctx.get());
  BnPtr x(BN_new());
  std::vector<uint8_t> out(32);
  // The padded encoding keeps leading zero bytes: an x that fits in 31 bytes still yields 32, and
  // both sides hash the same string.
  if (!x || EC_POINT_is_at_infinity(P256(), r.get()) ||
      EC_POINT_get_affine_coordinates(P256(), r.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), out.data(), 32) != 32)
    return Fail(bad_peer);
  return out;
}

// DeriveKeyPair's private key: X25519 takes 32 expanded bytes; P-256 tries
// candidates until one is a valid scalar.
std::vector<uint8_t> DeriveSk(KemId kem, ConstBytes ikm) {
  const Kdf kdf = KemKdf(kem);
  auto prk = kdf.LabeledExtract({}, "dkp_prk", ikm);
  std::vector<uint8_t> sk(32);
  if (kem == KemId::kDhkemX25519HkdfSha256) {
    kdf.LabeledExpand(prk, "sk", {}, sk);
  } else {
    // The counter is wider than a byte so that it can reach 256 and end the search; a uint8_t
    // would wrap to 0 and loop forever. A second round is very rare, as the P-256 order lies just
    // below 2^256.
    for (unsigned counter = 0;; ++counter) {
      if (counter > 255) detail::Misuse("hpke: DeriveKeyPair found no key");
      const uint8_t c = static_cast<uint8_t>(counter);
      kdf.LabeledExpand(prk, "candidate", ConstBytes(&c, 1), sk);  // bitmask 0xff: nothing to clear
      if (P256Scalar(sk)) break;
    }
  }
  detail::Wipe(prk.data(), prk.size());
  return sk;
}

// Binds the secret to enc || pkR as well as to dh (64 bytes of context for X25519, 130 for P-256).
// The order is fixed: a side that swapped the two would get a different secret.
std::vector<uint8_t> ExtractAndExpand(KemId kem, ConstBytes dh, ConstBytes enc, ConstBytes pkR) {
  const Kdf kdf = KemKdf(kem);
  auto prk = kdf.LabeledExtract({}, "eae_prk", dh);
  std::vector<uint8_t> kem_context(enc.begin(), enc.end());
  Append(kem_context, pkR);
  auto secret = kdf.LabeledExpand(prk, "shared_secret", kem_context, 32);
  detail::Wipe(prk.data(), prk.size());
  return secret;
}

std::vector<uint8_t> RandomIkm() {
  std::vector<uint8_t> ikm(32);
  // A failure must stop here, since going on would derive the ephemeral or long-term key from
  // predictable bytes.
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1) detail::Misuse("hpke: random source failed");
  return ikm;
}

}  // namespace

// Everything a Context owns, kept on the heap so that moving a Context moves one pointer and
// leaves no second copy of the secrets.
struct Context::State {
  Suite suite;
  std::unique_ptr<Kdf> kdf;
  std::vector<uint8_t> key, exporter_secret;
  std::array<uint8_t, kNonceSize> base_nonce{};
  uint64_t seq = 0;
  std::unique_ptr<Aead> aead;  // null for export-only

  ~State() {
    detail::Wipe(key.data(), key.size());
    detail::Wipe(exporter_secret.data(), exporter_secret.size());
  }

  // XORs seq, big-endian, into the last 8 of the 12 bytes; the first 4 never change. For seq =
  // 0x0102, byte 11 is XORed with 02 and byte 10 with 01, and seq = 0 gives base_nonce itself.
  // Different seq values thus give different nonces.
  std::array<uint8_t, kNonceSize> Nonce() const {
    auto n = base_nonce;
    for (int i = 0; i < 8; ++i) n[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    return n;
  }
};

// Reaches the private constructor for KeySchedule. It sits outside the unnamed namespace because
// the friend declaration in Context names hpke::ContextAccess.
struct ContextAccess {
  static Context Make(std::unique_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

// KeySchedule for mode_base (no PSK).
Result<Context> KeySchedule(const Suite& suite, ConstBytes shared_secret, ConstBytes info) {
  std::vector<uint8_t> id;
  Append(id, Str("HPKE"));
  AppendU16(id, static_cast<uint16_t>(suite.kem));
  AppendU16(id, static_cast<uint16_t>(suite.kdf));
  AppendU16(id, static_cast<uint16_t>(suite.aead));
  auto s = std::make_unique<Context::State>();
  s->suite = suite;
  s->kdf = std::make_unique<Kdf>(KdfHash(suite.kdf), std::move(id));
  // Refers to the heap object, so it stays valid while s is filled in.
  const Kdf& kdf = *s->kdf;

  // mode || psk_id_hash || info_hash, 65 bytes with SHA-256. The psk_id is empty in this mode but
  // its hash still has to be there for both sides to agree.
  std::vector<uint8_t> ctx{0x00};  // mode_base
  Append(ctx, kdf.LabeledExtract({}, "psk_id_hash", {}));
  Append(ctx, kdf.LabeledExtract({}, "info_hash", info));
  // The shared secret goes in as the salt; the ikm position belongs to the PSK, which is empty
  // here.
  auto secret = kdf.LabeledExtract(shared_secret, "secret", {});
  s->key = kdf.LabeledExpand(secret, "key", ctx, AeadKeySize(suite.aead));
  // An export-only suite has no nonce, so an empty span is passed and base_nonce keeps its zeros.
  kdf.LabeledExpand(secret, "base_nonce", ctx,
                    suite.aead == AeadId::kExportOnly ? Bytes() : Bytes(s->base_nonce));
  s->exporter_secret = kdf.LabeledExpand(secret, "exp", ctx, kdf.HashSize());
  detail::Wipe(secret.data(), secret.size());

  switch (suite.aead) {
    case AeadId::kAes128Gcm:
    case AeadId::kAes256Gcm: {
      auto a = NewAesGcm(s->key);
      if (!a) return Fail(a.error());
      s->aead = std::move(*a);
      break;
    }
    case AeadId::kChaCha20Poly1305: {
      auto a = NewChaCha20Poly1305(s->key);
      if (!a) return Fail(a.error());
      s->aead = std::move(*a);
      break;
    }
    case AeadId::kExportOnly:
      break;
  }
  return ContextAccess::Make(std::move(s));
}

// enc in the result is the ephemeral public key pkE, which the recipient needs to repeat the
// exchange.
Result<SenderSetup> SetupS(const Suite& suite, ConstBytes pkR, ConstBytes info, ConstBytes ikmE) {
  if (!Valid(suite)) return Fail(ErrSuite());
  if (pkR.size() != PublicKeySize(suite.kem)) return Fail(ErrPublicKey());
  auto skE = DeriveSk(suite.kem, ikmE);
  auto dh = Dh(suite.kem, skE, pkR, ErrPublicKey());
  auto pkE = PublicOf(suite.kem, skE);
  // Wiped before dh is tested, so the failure path clears the ephemeral private key too.
  detail::Wipe(skE.data(), skE.size());
  if (!dh) return Fail(dh.error());
  auto shared = ExtractAndExpand(suite.kem, *dh, *pkE, pkR);
  detail::Wipe(dh->data(), dh->size());
  auto ctx = KeySchedule(suite, shared, info);
  detail::Wipe(shared.data(), shared.size());
  if (!ctx) return Fail(ctx.error());
  return SenderSetup{std::move(*pkE), std::move(*ctx)};
}

}  // namespace

// A moved-from Context has no State; it may only be destroyed or assigned to, as the other methods
// dereference s_.
Context::Context(std::unique_ptr<State> s) : s_(std::move(s)) {}
Context::~Context() = default;
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

size_t Context::Overhead() const { return s_->aead ? s_->aead->Overhead() : 0; }

Result<void> Context::Seal(Bytes out, ConstBytes pt, ConstBytes aad) {
  if (!s_->aead) return Fail(ErrExportOnly());
  // Stops before the counter can wrap to 0, which would reuse a nonce under the same key.
  if (s_->seq == UINT64_MAX) return Fail(ErrMessageLimit());
  const auto nonce = s_->Nonce();
  s_->aead->Seal(out, nonce, pt, aad);
  ++s_->seq;
  return {};
}

Result<std::vector<uint8_t>> Context::Seal(ConstBytes pt, ConstBytes aad) {
  std::vector<uint8_t> out(pt.size() + Overhead());
  auto r = Seal(out, pt, aad);
  if (!r) return Fail(r.error());
  return out;
}

Result<void> Context::Open(Bytes out, ConstBytes ct, ConstBytes aad) {
  if (!s_->aead) return Fail(ErrExportOnly());
  if (s_->seq == UINT64_MAX) return Fail(ErrMessageLimit());
  const auto nonce = s_->Nonce();
  auto r = s_->aead->Open(out, nonce, ct, aad);
  // Returns before the increment, so a forged or damaged message does not use up a number and the
  // genuine one can still be opened. A message that is lost for good makes all later ones fail,
  // since their numbers no longer match.
  if (!r) return r;
  ++s_->seq;
  return {};
}

Result<std::vector<uint8_t>> Context::Open(ConstBytes ct, ConstBytes aad) {
  if (!s_->aead) return Fail(ErrExportOnly());
  // Without this test the subtraction below would wrap: 10 bytes of ciphertext less a 16-byte tag
  // becomes a huge size.
  if (ct.size() < Overhead()) return Fail(ErrOpen());
  std::vector<uint8_t> out(ct.size() - Overhead());
  auto r = Open(out, ct, aad);
  if (!r) return Fail(r.error());
  return out;
}

// Leaves seq alone, so the result depends only on the exporter context and the length, whenever it
// is called.
Result<void> Context::Export(ConstBytes exporter_context, Bytes out) const {
  static const Error err("hpke: export length too large");
  // 8160 bytes with SHA-256 and 16320 with SHA-512, which also fits the 16-bit length that
  // LabeledExpand writes.
  if (out.size() > 255 * s_->kdf->HashSize()) return Fail(err);
  s_->kdf->LabeledExpand(s_->exporter_secret, "sec", exporter_context, out);
  return {};
}

Result<std::vector<uint8_t>> Context::Export(ConstBytes exporter_context, size_t length) const {
  std::vector<uint8_t> out(length);
  auto r = Export(exporter_context, out);
  if (!r) return Fail(r.error());
  return out;
}

// This and the next two return views into State, valid until the Context holding it is destroyed
// or assigned over.
ConstBytes Context::Key() const { return s_->key; }
ConstBytes Context::BaseNonce() const {
  return s_->suite.aead == AeadId::kExportOnly ? ConstBytes() : ConstBytes(s_->base_nonce);
}
ConstBytes Context::ExporterSecret() const { return s_->exporter_secret; }
uint64_t Context::Sequence() const { return s_->seq; }

const Error& ErrMessageLimit() {
  static const Error e("hpke: message limit reached");
  return e;
}
const Error& ErrExportOnly() {
  static const Error e("hpke: export-only context");
  return e;
}

bool Supported(uint16_t kem) {
  return kem == static_cast<uint16_t>(KemId::kDhkemX25519HkdfSha256) ||
         kem == static_cast<uint16_t>(KemId::kDhkemP256HkdfSha256);
}

// The ranges mirror KdfId and AeadId. A new algorithm has to be added here and in KdfHash,
// AeadKeySize and the switch in KeySchedule.
bool Supported(uint16_t kdf, uint16_t aead) {
  return kdf >= 1 && kdf <= 3 && ((aead >= 1 && aead <= 3) || aead == 0xffff);
}

KeyPair GenerateKeyPair(KemId kem) {
  auto ikm = RandomIkm();
  auto kp = DeriveKeyPair(kem, ikm);
  detail::Wipe(ikm.data(), ikm.size());
  return kp;
}

KeyPair DeriveKeyPair(KemId kem, ConstBytes ikm) {
  auto sk = DeriveSk(kem, ikm);
  auto pk = PublicOf(kem, sk);
  return {std::move(sk), std::move(*pk)};
}

Result<std::vector<uint8_t>> PublicKeyOf(KemId kem, ConstBytes private_key) {
  // Tested here because PublicOf would treat an unknown kem as P-256.
  if (!Supported(static_cast<uint16_t>(kem))) return Fail(ErrSuite());
  auto pk = PublicOf(kem, private_key);
  if (!pk) return Fail(ErrPrivateKey());
  return pk;
}

Result<SenderSetup> SetupBaseS(const Suite& suite, ConstBytes pkR, ConstBytes info) {
  auto ikm = RandomIkm();
  auto r = SetupS(suite, pkR, info, ikm);
  detail::Wipe(ikm.data(), ikm.size());
  return r;
}

// The same ikmE, pkR and info give the same enc, key and nonces, so an ikmE must not be reused for
// different messages.
Result<SenderSetup> SetupBaseSDerand(const Suite& suite, ConstBytes pkR, ConstBytes info, ConstBytes ikmE) {
  return SetupS(suite, pkR, info, ikmE);
}

Result<Context> SetupBaseR(const Suite& suite, ConstBytes enc, ConstBytes skR, ConstBytes info) {
  if (!Valid(suite)) return Fail(ErrSuite());
  // Must come before Dh: it proves that skR has the right length, which Key32 relies on. It also
  // yields the pkR that the sender mixed into the shared secret.
  auto pkR = PublicOf(suite.kem, skR);
  if (!pkR) return Fail(ErrPrivateKey());
  if (enc.size() != PublicKeySize(suite.kem)) return Fail(ErrEnc());
  auto dh = Dh(suite.kem, skR, enc, ErrEnc());
  if (!dh) return Fail(dh.error());
  auto shared = ExtractAndExpand(suite.kem, *dh, enc, *pkR);
  detail::Wipe(dh->data(), dh->size());
  auto ctx = KeySchedule(suite, shared, info);
  detail::Wipe(shared.data(), shared.size());
  return ctx;
}

}  // namespace zarvo::crypto::hpke
