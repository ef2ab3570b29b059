// Throwaway self-signed certificates made in process, for tests and fuzz
// targets that need a server certificate but no CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/tls/tlsengine/server.h"

namespace zarvo::tlsengine::fixtures {

inline std::vector<uint8_t> PrivateKeyDer(EVP_PKEY* key) {
  std::vector<uint8_t> der(static_cast<size_t>(i2d_PrivateKey(key, nullptr)));
  unsigned char* p = der.data();
  i2d_PrivateKey(key, &p);
  return der;
}

// A self-signed certificate for a fresh key: "ED25519" or an EC
// curve name ("P-256"); valid an hour either side of now.
struct SelfSigned {
  Der der;
  std::shared_ptr<EVP_PKEY> key;

  std::vector<uint8_t> KeyDer() const { return PrivateKeyDer(key.get()); }
  ServerCertificatePtr ServerCert() const {
    auto c = ServerCertificate::FromDER({der}, KeyDer());
    return c ? *c : nullptr;
  }
};

inline SelfSigned MakeSelfSigned(const std::string& alg, const std::string& cn = "") {
  SelfSigned c;
  bool ed = alg == "ED25519";
  c.key.reset(ed ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : EVP_EC_gen(alg.c_str()), EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, c.key.get());
  X509_sign(x, c.key.get(), ed ? nullptr : EVP_sha256());
  c.der.resize(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = c.der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return c;
}

}  // namespace zarvo::tlsengine::fixtures
