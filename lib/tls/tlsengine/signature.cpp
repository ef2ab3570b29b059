#include "lib/tls/tlsengine/signature.h"

#include <cstring>
#include <optional>

#include <openssl/rsa.h>

#include "lib/tls/tlsengine/alert.h"
#include "lib/tls/tlsengine/openssl_ptr.h"

namespace zarvo::tlsengine {

namespace {

// The digest and padding of a signature scheme and the key type it needs
// (ECDSA schemes also name their curve, which TLS 1.3 binds them to).
struct SchemeInfo {
  const EVP_MD* md = nullptr;  // none: EdDSA signs the message itself
  int key_type = 0;
  const char* curve = nullptr;
  bool pss = false;
  bool tls12_only = false;  // PKCS #1 v1.5 and SHA-1
};

std::optional<SchemeInfo> Scheme(uint16_t scheme) {
  switch (scheme) {
    case 0x0403:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_EC, "prime256v1"};
    case 0x0503:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_EC, "secp384r1"};
    case 0x0603:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_EC, "secp521r1"};
    case 0x0804:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_RSA, nullptr, true};
    case 0x0805:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_RSA, nullptr, true};
    case 0x0806:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_RSA, nullptr, true};
    case 0x0809:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_RSA_PSS, nullptr, true};
    case 0x080a:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_RSA_PSS, nullptr, true};
    case 0x080b:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_RSA_PSS, nullptr, true};
    case 0x0807:
      return SchemeInfo{nullptr, EVP_PKEY_ED25519};
    case 0x0808:
      return SchemeInfo{nullptr, EVP_PKEY_ED448};
    case 0x0401:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_RSA, nullptr, false, true};
    case 0x0501:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_RSA, nullptr, false, true};
    case 0x0601:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_RSA, nullptr, false, true};
    case 0x0201:
      return SchemeInfo{EVP_sha1(), EVP_PKEY_RSA, nullptr, false, true};
    case 0x0203:
      return SchemeInfo{EVP_sha1(), EVP_PKEY_EC, nullptr, false, true};
    default:
      return std::nullopt;
  }
}

// TLS 1.2 does not bind the ECDSA hash to the curve.
bool KeyFitsScheme(EVP_PKEY* key, const SchemeInfo& s, bool tls12) {
  if (EVP_PKEY_get_base_id(key) != s.key_type) return false;
  if (!s.curve || tls12) return true;
  char name[64] = {0};
  size_t len = 0;
  return EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1 && std::strcmp(name, s.curve) == 0;
}

bool SetupPss(EVP_PKEY_CTX* pctx, const SchemeInfo& s) {
  if (!s.pss) return true;
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, s.md) == 1;
}

constexpr uint16_t kOurOrder[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                  0x0809, 0x080a, 0x080b, 0x0807, 0x0808};
constexpr uint16_t kOurOrder12[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0809,
                                    0x080a, 0x080b, 0x0401, 0x0501, 0x0601, 0x0807, 0x0808};

}  // namespace

Result<void> VerifySignature(Signer signer, const Der& leaf, uint16_t scheme, ConstBytes content,
                             ConstBytes sig, bool tls12) {
  bool server = signer == Signer::Server;
  auto cert = ParseX509(leaf);
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (!key)
    return Fail(AlertError(kAlertBadCertificate, server ? "tls: failed to parse certificate from server"
                                                        : "tls: failed to parse client certificate"));
  auto s = Scheme(scheme);
  if (!s || (s->tls12_only && !tls12) || !KeyFitsScheme(key, *s, tls12))
    return Fail(AlertError(kAlertIllegalParameter,
                           server ? "tls: certificate used with invalid signature algorithm"
                                  : "tls: client certificate used with invalid signature algorithm"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, s->md, nullptr, key) != 1 || !SetupPss(pctx, *s))
    return Fail(AlertError(kAlertInternalError, "tls: signature check setup failed"));
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), content.data(), content.size()) != 1)
    return Fail(AlertError(kAlertDecryptError, server ? "tls: invalid signature by the server certificate"
                                                      : "tls: invalid signature by the client certificate"));
  return {};
}

std::vector<uint16_t> SchemesForKey(EVP_PKEY* key, bool tls12) {
  std::vector<uint16_t> out;
  if (tls12) {
    for (uint16_t s : kOurOrder12)
      if (KeyFitsScheme(key, *Scheme(s), true)) out.push_back(s);
    return out;
  }
  for (uint16_t s : kOurOrder)
    if (KeyFitsScheme(key, *Scheme(s), false)) out.push_back(s);
  return out;
}

Result<std::vector<uint8_t>> Sign(EVP_PKEY* key, uint16_t scheme, ConstBytes content, bool tls12) {
  auto s = Scheme(scheme);
  if (!s || (s->tls12_only && !tls12) || !KeyFitsScheme(key, *s, tls12))
    return Fail(AlertError(kAlertInternalError, "tls: unsupported signature scheme for this key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, s->md, nullptr, key) != 1 || !SetupPss(pctx, *s) ||
      EVP_DigestSign(ctx.get(), nullptr, &n, content.data(), content.size()) != 1)
    return Fail(AlertError(kAlertInternalError, "tls: failed to sign handshake"));
  std::vector<uint8_t> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, content.data(), content.size()) != 1)
    return Fail(AlertError(kAlertInternalError, "tls: failed to sign handshake"));
  sig.resize(n);
  return sig;
}

const std::vector<uint16_t>& VerifiableSchemes() {
  static const std::vector<uint16_t> v = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805, 0x0603,
                                          0x0806, 0x0809, 0x080a, 0x080b, 0x0808};
  return v;
}

}  // namespace zarvo::tlsengine
