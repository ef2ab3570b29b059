#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include <fmt/format.h>

#include "engine/common/text/format.h"
#include "engine/transport/masque/masque.h"

namespace zarvo::masque {

namespace {

std::string OpenSSLText(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, e ? buf : "failed");
}

KeyPtr Own(EVP_PKEY* k) { return KeyPtr(k, EVP_PKEY_free); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

Result<KeyPtr> ParseECPrivateKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!k) return Fail(Error(OpenSSLText("x509: failed to parse EC private key")));
  return Own(k);
}

Result<KeyPtr> ParseECDSAPublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return Fail(Error(OpenSSLText("x509: failed to parse public key")));
  auto key = Own(k);
  if (EVP_PKEY_base_id(k) != EVP_PKEY_EC) return Fail(Error("failed to assert public key as ECDSA"));
  return key;
}

Result<std::vector<std::vector<uint8_t>>> GenerateCert(const KeyPtr& key) {
  auto fail = [](std::string_view what) { return Fail(text::Errorf("failed to generate cert: %v", OpenSSLText(what))); };
  if (!key) return Fail(Error("failed to generate cert: no key"));
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!x) return fail("new certificate");
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
  // Nothing is claimed about anyone: empty subject and issuer.
  X509_NAME* empty = X509_NAME_new();
  X509_set_subject_name(x.get(), empty);
  X509_set_issuer_name(x.get(), empty);
  X509_NAME_free(empty);
  // One instant for both ends: exactly 24 hours apart.
  time_t now = time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &now);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 1, 0, &now);
  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail("set public key");
  // The digest that goes with the curve's size.
  const int bits = EVP_PKEY_get_bits(key.get());
  const EVP_MD* md = bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
  if (X509_sign(x.get(), key.get(), md) <= 0) return fail("sign certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return fail("encode certificate");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return std::vector<std::vector<uint8_t>>{std::move(out)};
}

Result<void> VerifyPinnedKey(const std::vector<std::vector<uint8_t>>& chain, const KeyPtr& pinned) {
  std::vector<Error> errs;
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EVP_PKEY* pub = x ? X509_get0_pubkey(x.get()) : nullptr;
    const bool same = pub && EVP_PKEY_base_id(pub) == EVP_PKEY_EC && EVP_PKEY_eq(pub, pinned.get()) == 1;
    if (!same)
      errs.push_back(Error::WithPayload(
          "x509: certificate is not valid: remote endpoint has a different public key than what we trust",
          ssl::CertificateError{ssl::CertificateError::Kind::Invalid}));
  }
  ERR_clear_error();
  if (auto joined = Join(std::move(errs))) return Fail(*joined);
  return {};
}

Result<ssl::ConfigPtr> PrepareTlsConfig(const KeyPtr& privateKey, const KeyPtr& pinned, std::string serverName,
                                        bool insecure) {
  auto chain = GenerateCert(privateKey);
  if (!chain) return Fail(chain.error());
  auto cfg = std::make_shared<ssl::Config>();
  ssl::Certificate cert;
  cert.Chain = std::move(*chain);
  EVP_PKEY_up_ref(privateKey.get());
  cert.PrivateKey = std::make_shared<const ssl::PrivateKey>(privateKey.get());
  cfg->Certificates.push_back(std::move(cert));
  cfg->ServerName = std::move(serverName);
  cfg->NextProtos = {"h3"};
  // The server is trusted by its key, not by a chain to a root.
  cfg->InsecureSkipVerify = true;
  if (!insecure) {
    cfg->VerifyConnection = [pinned](const ssl::ConnectionState& st) -> Result<void> {
      std::vector<std::vector<uint8_t>> chain;
      for (const auto& c : st.PeerCertificates) chain.push_back(c->Raw());
      return VerifyPinnedKey(chain, pinned);
    };
  }
  return cfg;
}

}  // namespace zarvo::masque
