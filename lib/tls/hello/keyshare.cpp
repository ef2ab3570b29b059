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

}  // namespace

struct X25519Handle {
  Pkey key;
};

namespace {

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

// A fresh X25519 key: the raw private and public bytes, and the key itself
// for the agreement.
struct NewX25519Key {
  std::vector<uint8_t> priv, pub;
  Pkey key;
};

Result<NewX25519Key> NewX25519() {
  Pctx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return Fail(CryptoError("X25519 key generation"));
  NewX25519Key k{std::vector<uint8_t>(32), std::vector<uint8_t>(32), Pkey(raw)};
  size_t pl = 32, ul = 32;
  if (EVP_PKEY_get_raw_private_key(k.key.get(), k.priv.data(), &pl) <= 0 ||
      EVP_PKEY_get_raw_public_key(k.key.get(), k.pub.data(), &ul) <= 0)
    return Fail(CryptoError("X25519 key export"));
  return k;
}

// X25519 of our key with a peer's 32-byte public value; an all-zero result
// (a low-order point) is an error.
Result<std::vector<uint8_t>> X25519With(EVP_PKEY* ours, ConstBytes peer_public) {
  if (peer_public.size() != 32) return Fail(Error("tls: invalid X25519 key share"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!peer) return Fail(Error("tls: invalid X25519 key share"));
  auto s = Derive(ours, peer.get());
  if (!s) return s;
  uint8_t acc = 0;
  for (auto b : *s) acc |= b;
  if (acc == 0) return Fail(Error("tls: invalid X25519 key share"));
  return s;
}

// The kept key of a share, if it still holds the share's private bytes.
EVP_PKEY* KeptX25519(const KeyShareKey& k) {
  if (!k.x25519 || k.private_key.size() != 32) return nullptr;
  uint8_t held[32];
  size_t n = sizeof held;
  EVP_PKEY* key = k.x25519->key.get();
  const bool same = EVP_PKEY_get_raw_private_key(key, held, &n) > 0 && n == 32 &&
                    CRYPTO_memcmp(held, k.private_key.data(), 32) == 0;
  OPENSSL_cleanse(held, sizeof held);
  return same ? key : nullptr;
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
    if (!x) return Fail(x.error());
    k.private_key = std::move(x->priv);
    k.public_key = std::move(x->pub);
    k.x25519 = std::make_shared<const X25519Handle>(X25519Handle{std::move(x->key)});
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
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!ours) return Fail(Error("tls: invalid X25519 key share"));
  return X25519With(ours.get(), peer_public);
}

Result<std::vector<uint8_t>> SharedSecret(const KeyShareKey& key, ConstBytes peer) {
  if (key.group == kX25519) {
    if (EVP_PKEY* kept = KeptX25519(key)) return X25519With(kept, peer);
    return X25519(key.private_key, peer);
  }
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
    EVP_PKEY* kept = KeptX25519(key);
    auto out = kept ? X25519With(kept, peer.first(32)) : X25519(key.private_key, peer.first(32));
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
  if (!x) return Fail(x.error());
  auto secret = X25519With(x->key.get(), client_share.first(32));
  OPENSSL_cleanse(x->priv.data(), x->priv.size());
  if (!secret) return Fail(secret.error());
  auto enc = pk->Encapsulate();
  r.share = std::move(x->pub);
  r.share.insert(r.share.end(), enc.ciphertext.begin(), enc.ciphertext.end());
  r.secret = std::move(*secret);
  r.secret.insert(r.secret.end(), enc.shared_key.begin(), enc.shared_key.end());
  OPENSSL_cleanse(enc.shared_key.data(), enc.shared_key.size());
  return r;
}

}  // namespace zarvo::tlsengine::hello
