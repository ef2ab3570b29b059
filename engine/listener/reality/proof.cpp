#include "engine/listener/reality/proof.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "lib/crypto/kdf.h"

namespace zarvo::reality {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// An Ed25519 certificate ends with its signature: BIT STRING 03 41 00 <64>.
constexpr size_t kSignatureTail = 64;

}  // namespace

Result<std::shared_ptr<const ProofKey>> NewProofKey() {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!pkey || !x) return Fail(Error("reality: cannot make the certificate key"));
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  uint64_t s = 0;
  for (uint8_t b : serial) s = s << 8 | b;
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), s >> 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  if (X509_set_pubkey(x.get(), pkey.get()) != 1 || X509_sign(x.get(), pkey.get(), nullptr) <= 0)
    return Fail(Error("reality: cannot make the certificate"));

  auto k = std::make_shared<ProofKey>();
  int n = i2d_X509(x.get(), nullptr);
  if (n <= static_cast<int>(kSignatureTail) + 3) return Fail(Error("reality: cannot make the certificate"));
  k->certificate.resize(static_cast<size_t>(n));
  unsigned char* p = k->certificate.data();
  i2d_X509(x.get(), &p);
  size_t publen = k->publicKey.size();
  EVP_PKEY_get_raw_public_key(pkey.get(), k->publicKey.data(), &publen);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey.get());
  if (!p8) return Fail(Error("reality: cannot make the certificate key"));
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  k->key.resize(static_cast<size_t>(std::max(n, 0)));
  p = k->key.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  auto base = tlsengine::ServerCertificate::FromDER({k->certificate}, k->key);
  if (!base) return Fail(base.error());
  k->base = std::move(*base);
  return std::shared_ptr<const ProofKey>(std::move(k));
}

Result<tlsengine::ServerCertificatePtr> ProofCertificate(const ProofKey& k,
                                                         std::span<const uint8_t, 32> authKey) {
  auto der = k.certificate;
  auto mac = crypto::Hmac(crypto::Digest::SHA512, authKey, k.publicKey);
  std::copy(mac.begin(), mac.end(), der.end() - kSignatureTail);
  return k.base->WithChain({std::move(der)});
}

}  // namespace zarvo::reality
