/*
 * Loads key pairs and CA pools from inline PEM or files, and generates self-signed pairs.
 * NewTLSKeyPairLoader tries its texts as PEM first and then as paths; two empty texts are first
 * replaced by a generated RSA pair, which goes the same way. LoadCertificates keeps that order but
 * reads its file once, without watching it. When both ways fail, the error carries both reasons,
 * since the text does not show which was meant.
 */
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include <fmt/format.h>

#include "engine/common/text/encoding.h"
#include "engine/component/ca/ca.h"
#include "engine/component/ca/keyfile.h"

namespace zarvo::ca {

namespace {

// Runs at the first load and again on each reload; a failure on reload leaves the earlier pair in
// use.
Result<ssl::Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto c = ReadWholeFile(certFile);
  if (!c) return Fail(c.error());
  auto k = ReadWholeFile(keyFile);
  if (!k) return Fail(k.error());
  return ssl::X509KeyPair(*c, *k);
}

struct OpenSSLFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
};

// Reports the oldest queued error and clears the rest, so that a later failure on this thread does
// not show a stale one.
std::string OpenSSLErr(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, e ? buf : "failed");
}

}  // namespace

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  auto d = ssl::Sha256(der);
  return text::HexEncode(d);
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  EVP_PKEY* raw = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (keyType == "ed25519") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // Ed25519 signs without a separate digest, so X509_sign must get a null one.
    md = nullptr;
  } else if (keyType == "p256") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (keyType == "p384") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    md = EVP_sha384();
  } else {
    // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int would not
    // do.
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  if (!raw) return Fail(Error(OpenSSLErr("generate key")));
  std::unique_ptr<EVP_PKEY, OpenSSLFree> key(raw);

  std::unique_ptr<X509, OpenSSLFree> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Empty subject and issuer: nothing is claimed about anyone.
  X509_NAME* empty = X509_NAME_new();
  // Both setters copy the name, so one object serves twice and is freed here.
  X509_set_subject_name(x.get(), empty);
  X509_set_issuer_name(x.get(), empty);
  X509_NAME_free(empty);
  // 8760 hours are 365 days: valid from a year ago until a year ahead, which tolerates a peer
  // whose clock is off.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -8760L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 8760L * 3600);
  X509_set_pubkey(x.get(), key.get());
  if (X509_sign(x.get(), key.get(), md) <= 0) return Fail(Error(OpenSSLErr("sign certificate")));

  // With a null pointer i2d_X509 allocates the buffer itself, which is then ours to free.
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Fail(Error(OpenSSLErr("encode certificate")));
  std::vector<uint8_t> cert_der(der, der + n);
  OPENSSL_free(der);

  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  if (PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return Fail(Error(OpenSSLErr("encode private key")));
  }
  // p points into the BIO's own memory, so the text must be copied before BIO_free.
  char* p = nullptr;
  long len = BIO_get_mem_data(bio, &p);
  RandomKeyPair out;
  out.PrivateKey.assign(p, static_cast<size_t>(len));
  BIO_free(bio);
  out.Certificate = ssl::EncodePEM("CERTIFICATE", cert_der);
  out.Fingerprint = CalculateFingerprint(cert_der);
  return out;
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string certificate, std::string privateKey) {
  if (certificate.empty() && privateKey.empty()) {
    auto r = NewRandomTLSKeyPair("rsa");
    if (!r) return Fail(r.error());
    certificate = r->Certificate;
    privateKey = r->PrivateKey;
  }
  auto inline_pair = ssl::X509KeyPair(certificate, privateKey);
  if (inline_pair) {
    auto fixed = std::make_shared<const ssl::Certificate>(std::move(*inline_pair));
    // An inline or generated pair has no file behind it, so the getter returns the same object for
    // good.
    return KeyPairLoader([fixed] { return fixed; });
  }
  // The order of the texts is the order of the paths: p[0] is the certificate, p[1] the key.
  auto watched = LoadWatchedFiles<ssl::Certificate>(
      {certificate, privateKey},
      [](const std::vector<std::string>& p) { return LoadX509KeyPair(p[0], p[1]); });
  if (!watched) return Fail(ParseFailed("certificate", inline_pair.error().Text(), watched.error()));
  return KeyPairLoader(std::move(*watched));
}

Result<ssl::CertPoolPtr> LoadCertificates(std::string certificate) {
  auto pool = std::make_shared<ssl::CertPool>();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  std::string inline_err = fmt::format("invalid certificate: {}", certificate);
  auto resolved = ResolveSafePaths({certificate});
  if (!resolved) return Fail(ParseFailed("certificate", inline_err, resolved.error()));
  auto data = ReadWholeFile(resolved->front());
  if (!data) return Fail(ParseFailed("certificate", inline_err, data.error()));
  // A file without a certificate would leave an empty pool, and every later
  // verification would fail for a reason that hides the real one.
  if (!pool->AppendCertsFromPEM(*data))
    return Fail(
        ParseFailed("certificate", inline_err, Errorf("no certificate found in {}", resolved->front())));
  return pool;
}

}  // namespace zarvo::ca
