#include "lib/tls/hello/keyshare.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "lib/crypto/kyber.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/x25519.h"
#include "lib/tls/hello/hello.h"

namespace zarvo::tlsengine::hello {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// X25519Kyber768Draft00: X25519 comes first in both shares and in the
// secret, unlike X25519MLKEM768.
constexpr size_t kKyberClientShareSize = 32 + crypto::kKyber768PublicKeySize;   // 1216
constexpr size_t kKyberServerShareSize = 32 + crypto::kKyber768CiphertextSize;  // 1120

Error CryptoError(const char* what) { return Errorf("tls: key share: {} failed", what); }

const char* CurveName(uint16_t group) {
  switch (group) {
    case kSecp256r1: return "P-256";
    case kSecp384r1: return "P-384";
    case kSecp521r1: return "P-521";
    default: return nullptr;
  }
}

Result<std::vector<uint8_t>> Derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  Pctx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
    return Fail(CryptoError("key agreement"));
  std::vector<uint8_t> out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0) return Fail(CryptoError("key agreement"));
  out.resize(n);
  return out;
}

// A fresh X25519 key: the raw private and public bytes (lib/crypto's
// X25519, which works on the bytes directly: one scalar multiplication for
// the public key here and one for the agreement, nothing imported).
struct NewX25519Key {
  std::vector<uint8_t> priv, pub;
};

NewX25519Key NewX25519() {
  const auto priv = crypto::X25519NewPrivateKey();
  const auto pub = crypto::X25519PublicKey(priv);
  return {std::vector<uint8_t>(priv.begin(), priv.end()), std::vector<uint8_t>(pub.begin(), pub.end())};
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

const std::vector<uint8_t>* KeyShareKey::X25519Private() const {
  if (group == kX25519 || group == kX25519MLKEM768 || group == kX25519Kyber768Draft00)
    return &private_key;
  return nullptr;
}

bool IsSupportedKeyShareGroup(uint16_t group) {
  return group == kX25519 || CurveName(group) || group == kX25519MLKEM768 ||
         group == kX25519Kyber768Draft00;
}

Result<KeyShareKey> GenerateKeyShare(uint16_t group) {
  KeyShareKey k;
  k.group = group;
  if (group == kX25519MLKEM768) {
    auto ks = crypto::X25519MlKem768KeyShare::Generate();
    auto seed = ks.MlKem().Seed();
    k.mlkem_private.assign(seed.begin(), seed.end());
    k.private_key.assign(ks.X25519PrivateKey().begin(), ks.X25519PrivateKey().end());
    auto share = ks.ClientShare();
    k.public_key.assign(share.begin(), share.end());
    return k;
  }
  if (group == kX25519 || group == kX25519Kyber768Draft00) {
    auto x = NewX25519();
    k.private_key = std::move(x.priv);
    k.public_key = std::move(x.pub);
    if (group == kX25519Kyber768Draft00) {
      const auto kyber = crypto::Kyber768PrivateKey::Generate();
      const auto seed = kyber.Seed();
      k.mlkem_private.assign(seed.begin(), seed.end());
      const auto& pk = kyber.PublicKey().Bytes();
      k.public_key.insert(k.public_key.end(), pk.begin(), pk.end());
    }
    return k;
  }
  const char* curve = CurveName(group);
  if (!curve) return Fail(Errorf("tls: unsupported key share group {:#x}", group));
  EVP_PKEY* raw = EVP_EC_gen(curve);
  if (!raw) return Fail(CryptoError("EC key generation"));
  Pkey key(raw);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) <= 0)
    return Fail(CryptoError("EC key export"));
  k.public_key.resize(n);
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, k.public_key.data(), n,
                                      &n) <= 0)
    return Fail(CryptoError("EC key export"));
  int len = i2d_PrivateKey(key.get(), nullptr);
  if (len <= 0) return Fail(CryptoError("EC key export"));
  k.private_key.resize(static_cast<size_t>(len));
  unsigned char* p = k.private_key.data();
  i2d_PrivateKey(key.get(), &p);
  return k;
}

Result<std::vector<uint8_t>> X25519(ConstBytes private_key, ConstBytes peer_public) {
  if (private_key.size() != 32 || peer_public.size() != 32)
    return Fail(Error("tls: invalid X25519 key share"));
  // Sizes are checked above, so a failure is a low-order peer point.
  auto s = crypto::X25519SharedSecret(std::span<const uint8_t, 32>(private_key.data(), 32), peer_public);
  if (!s) return Fail(CryptoError("key agreement"));
  std::vector<uint8_t> out(s->begin(), s->end());
  OPENSSL_cleanse(s->data(), s->size());
  return out;
}

Result<std::vector<uint8_t>> SharedSecret(const KeyShareKey& key, ConstBytes peer) {
  if (key.group == kX25519) return X25519(key.private_key, peer);
  if (key.group == kX25519MLKEM768) {
    if (key.private_key.size() != 32) return Fail(Error("tls: invalid hybrid key share"));
    auto ks = crypto::X25519MlKem768KeyShare::FromKeys(key.mlkem_private,
                                                       std::span<const uint8_t, 32>(key.private_key.data(), 32));
    if (!ks) return Fail(ks.error());
    auto secret = ks->SharedSecret(peer);
    if (!secret) return Fail(secret.error());
    std::vector<uint8_t> out(secret->begin(), secret->end());
    OPENSSL_cleanse(secret->data(), secret->size());
    return out;
  }
  if (key.group == kX25519Kyber768Draft00) {
    if (peer.size() != kKyberServerShareSize) return Fail(Error("tls: invalid hybrid key share"));
    auto kyber = crypto::Kyber768PrivateKey::FromSeed(key.mlkem_private);
    if (!kyber) return Fail(kyber.error());
    auto out = X25519(key.private_key, peer.first(32));
    if (!out) return out;
    auto k = kyber->Decapsulate(peer.subspan(32));
    if (!k) return Fail(k.error());
    out->insert(out->end(), k->begin(), k->end());
    OPENSSL_cleanse(k->data(), k->size());
    return out;
  }
  const char* curve = CurveName(key.group);
  if (!curve) return Fail(Errorf("tls: unsupported key share group {:#x}", key.group));
  const unsigned char* p = key.private_key.data();
  Pkey ours(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.private_key.size())));
  if (!ours) return Fail(CryptoError("EC key import"));
  Pkey theirs(EVP_PKEY_new());
  if (!theirs || EVP_PKEY_copy_parameters(theirs.get(), ours.get()) <= 0 ||
      EVP_PKEY_set1_encoded_public_key(theirs.get(), peer.data(), peer.size()) <= 0)
    return Fail(Error("tls: invalid ECDHE key share"));
  return Derive(ours.get(), theirs.get());
}

Result<KeyShareResponse> EncapsulateKeyShare(uint16_t group, ConstBytes client_share) {
  KeyShareResponse r;
  if (group == kX25519MLKEM768) {
    auto m = crypto::X25519MlKem768Respond(client_share);
    if (!m) return Fail(m.error());
    r.share.assign(m->server_share.begin(), m->server_share.end());
    r.secret.assign(m->shared_secret.begin(), m->shared_secret.end());
    OPENSSL_cleanse(m->shared_secret.data(), m->shared_secret.size());
    return r;
  }
  if (group != kX25519Kyber768Draft00) return Fail(Errorf("tls: unsupported key share group {:#x}", group));
  if (client_share.size() != kKyberClientShareSize) return Fail(Error("tls: invalid hybrid key share"));
  auto pk = crypto::Kyber768PublicKey::New(client_share.subspan(32));
  if (!pk) return Fail(pk.error());
  auto x = NewX25519();
  auto secret = X25519(x.priv, client_share.first(32));
  OPENSSL_cleanse(x.priv.data(), x.priv.size());
  if (!secret) return Fail(secret.error());
  auto enc = pk->Encapsulate();
  r.share = std::move(x.pub);
  r.share.insert(r.share.end(), enc.ciphertext.begin(), enc.ciphertext.end());
  r.secret = std::move(*secret);
  r.secret.insert(r.secret.end(), enc.shared_key.begin(), enc.shared_key.end());
  OPENSSL_cleanse(enc.shared_key.data(), enc.shared_key.size());
  return r;
}

}  // namespace zarvo::tlsengine::hello
