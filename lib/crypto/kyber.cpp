// Kyber768, third-round version 3.02, on the lattice core of ML-KEM-768. What
// differs from FIPS 203: key generation hashes d alone; encapsulation hashes
// its random bytes into m first, and both the real and the rejection key go
// through a KDF, SHAKE-256(K' || H(c)) or SHAKE-256(z || H(c)); no input is
// checked beyond its length.
#include "lib/crypto/kyber.h"

#include <cstring>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/mlkem_internal.h"

namespace zarvo::crypto {
namespace {

using namespace mlkem_detail;

static_assert(kKyber768PublicKeySize == kPublicKeyBytes && kKyber768CiphertextSize == kCiphertextBytes);
static_assert(kPkeSecretBytes + kKyber768PublicKeySize + 64 == kKyber768SecretKeySize);

// SHAKE-256(k || H(c)) into 32 bytes.
void Kdf(const uint8_t k[32], const uint8_t hc[32], uint8_t out[32]) {
  Shake256({ConstBytes(k, 32), ConstBytes(hc, 32)}, out, 32);
}

Kyber768PublicKey::Encapsulation KyberEncapsulateWith(const PublicState& p, const uint8_t random[32]) {
  Kyber768PublicKey::Encapsulation e;
  uint8_t m[32], kr[64], hc[32];
  HashH({ConstBytes(random, 32)}, m);  // raw system randomness never enters the ciphertext
  HashG({ConstBytes(m, 32), p.h}, kr);
  PkeEncrypt(p, m, kr + 32, e.ciphertext.data());
  HashH({e.ciphertext}, hc);
  Kdf(kr, hc, e.shared_key.data());
  detail::Wipe(m, sizeof m);
  detail::Wipe(kr, sizeof kr);
  return e;
}

}  // namespace

Result<Kyber768PublicKey> Kyber768PublicKey::New(ConstBytes key) {
  static const Error err("kyber768: invalid public key length");
  if (key.size() != kKyber768PublicKeySize) return Fail(err);
  auto p = std::make_shared<PublicState>();
  std::memcpy(p->bytes.data(), key.data(), key.size());
  ParsePublic(*p, /*strict=*/false);
  return Kyber768PublicKey(std::move(p));
}

const std::array<uint8_t, kKyber768PublicKeySize>& Kyber768PublicKey::Bytes() const { return s_->bytes; }

Kyber768PublicKey::Encapsulation Kyber768PublicKey::Encapsulate() const {
  uint8_t random[32];
  Random(random, sizeof random);
  auto e = KyberEncapsulateWith(*s_, random);
  detail::Wipe(random, sizeof random);
  return e;
}

Kyber768PublicKey::Encapsulation Kyber768PublicKey::EncapsulateDerand(
    std::span<const uint8_t, kKyberMessageSize> random) const {
  return KyberEncapsulateWith(*s_, random.data());
}

Kyber768PrivateKey Kyber768PrivateKey::Generate() {
  uint8_t seed[kKyberSeedSize];
  Random(seed, sizeof seed);
  auto k = FromSeed(seed);
  detail::Wipe(seed, sizeof seed);
  return std::move(*k);
}

Result<Kyber768PrivateKey> Kyber768PrivateKey::FromSeed(ConstBytes seed) {
  static const Error err("kyber768: invalid seed length");
  if (seed.size() != kKyberSeedSize) return Fail(err);
  auto s = std::make_shared<PrivateState>();
  auto p = std::make_shared<PublicState>();
  std::memcpy(s->d.data(), seed.data(), 32);
  std::memcpy(s->z.data(), seed.data() + 32, 32);
  s->has_seed = true;
  uint8_t rs[64];
  HashG({s->d}, rs);  // no domain-separation byte before FIPS 203
  PkeKeyGen(rs, *s, *p);
  detail::Wipe(rs, sizeof rs);
  return Kyber768PrivateKey(std::move(s), Kyber768PublicKey(std::move(p)));
}

std::array<uint8_t, kKyberSeedSize> Kyber768PrivateKey::Seed() const {
  std::array<uint8_t, kKyberSeedSize> out;
  std::memcpy(out.data(), s_->d.data(), 32);
  std::memcpy(out.data() + 32, s_->z.data(), 32);
  return out;
}

std::array<uint8_t, kKyber768SecretKeySize> Kyber768PrivateKey::Bytes() const {
  std::array<uint8_t, kKyber768SecretKeySize> out;
  EncodePrivate(*s_, *pk_.s_, out.data());
  return out;
}

Result<std::array<uint8_t, kKyberSharedKeySize>> Kyber768PrivateKey::Decapsulate(
    ConstBytes ciphertext) const {
  static const Error err("kyber768: invalid ciphertext length");
  if (ciphertext.size() != kKyber768CiphertextSize) return Fail(err);
  const PublicState& p = *pk_.s_;
  uint8_t m[32], kr[64], hc[32], k[32];
  PkeDecrypt(*s_, ciphertext.data(), m);
  HashG({ConstBytes(m, 32), p.h}, kr);
  std::array<uint8_t, kKyber768CiphertextSize> again;
  PkeEncrypt(p, m, kr + 32, again.data());
  // K' when the ciphertext re-encrypts to itself, z otherwise, chosen
  // without a branch; both then go through the same KDF.
  Select(EqualMask(ciphertext, again), kr, s_->z.data(), k, sizeof k);
  HashH({ciphertext}, hc);
  std::array<uint8_t, kKyberSharedKeySize> out;
  Kdf(k, hc, out.data());
  detail::Wipe(m, sizeof m);
  detail::Wipe(kr, sizeof kr);
  detail::Wipe(k, sizeof k);
  return out;
}

}  // namespace zarvo::crypto
