#include "core-adapter/system/mitm/ca.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "core-adapter/protocol/api_error.h"
#include "engine/common/text/encoding.h"
#include "platform/fileio.h"
#include "platform/protect.h"

namespace zarvo::coreadapter::mitm {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Error sslError(std::string_view what) { return Errorf("{} failed", what); }

time_t toTimeT(Clock::time_point t) {
  return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// One calendar year on (29 February moves to 1 March).
Clock::time_point oneYearAfter(Clock::time_point t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  year_month_day next{ymd.year() + years{1}, ymd.month(), ymd.day()};
  return sys_days(next) + (t - day);
}

Result<void> addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return Fail(sslError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(sslError("certificate extension"));
  return {};
}

// A serial of n random bytes; the top bit cleared when asked.
Result<void> setSerial(X509* cert, size_t n, bool clearTop) {
  unsigned char b[20];
  if (RAND_bytes(b, static_cast<int>(n)) != 1) return Fail(sslError("random serial"));
  if (clearTop) b[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BNFree> bn(BN_bin2bn(b, static_cast<int>(n), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return Fail(sslError("serial"));
  return {};
}

Result<PkeyPtr> newP256Key() {
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return Fail(sslError("P-256 key generation"));
  return k;
}

Result<std::string> toDER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return Fail(sslError("certificate encoding"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

Result<std::string> toPKCS8(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return Fail(sslError("PKCS #8 encoding"));
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return Fail(sslError("PKCS #8 encoding"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return der;
}

// A whole DER certificate (trailing bytes refused).
X509Ptr parseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) return nullptr;
  return x;
}

bool isCA(X509* x) { return (X509_get_extension_flags(x) & EXFLAG_CA) != 0; }

Error certificateInvalid() {
  return protocol::NewAPIError("MITM_CERTIFICATE", "HTTPS 调试证书无效，请重新生成", false);
}

std::string pemOf(std::string_view der) {
  std::string b64 = text::StdEncoding.EncodeToString(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

}  // namespace

OpenedCA::OpenedCA(x509_st* cert, evp_pkey_st* key) : cert_(cert), key_(key) {}
OpenedCA::~OpenedCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}
std::string OpenedCA::der() const {
  auto d = toDER(cert_);
  return d ? *d : std::string();
}

std::string formatUTCSeconds(Clock::time_point t) {
  using namespace std::chrono;
  auto s = floor<seconds>(t);
  auto day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss hms{s - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Result<GeneratedCA> generateMitmCA(Clock::time_point now) {
  auto key = newP256Key();
  if (!key) return Fail(key.error());
  X509Ptr x(X509_new());
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!x || !name || !X509_set_version(x.get(), 2)) return Fail(sslError("certificate"));
  if (auto r = setSerial(x.get(), 20, /*clearTop=*/true); !r) return Fail(r.error());
  if (!X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCACommonName.data()),
                                  static_cast<int>(kCACommonName.size()), -1, 0) ||
      !X509_set_subject_name(x.get(), name.get()) || !X509_set_issuer_name(x.get(), name.get()))
    return Fail(sslError("certificate name"));
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), toTimeT(now - std::chrono::minutes(5))) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), toTimeT(oneYearAfter(now))) ||
      !X509_set_pubkey(x.get(), key->get()))
    return Fail(sslError("certificate"));
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
        std::pair{NID_key_usage, "critical,keyCertSign"}, std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_subject_key_identifier, "hash"}})
    if (auto r = addExt(x.get(), x.get(), nid, value); !r) return Fail(r.error());
  if (X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) return Fail(sslError("certificate signing"));
  auto der = toDER(x.get());
  if (!der) return Fail(der.error());
  auto p8 = toPKCS8(key->get());
  if (!p8) return Fail(p8.error());
  return GeneratedCA{std::move(*der), std::move(*p8)};
}

Result<std::string> mitmKeyDPAPI(std::string_view in, bool protect) {
  if (in.empty() || in.size() > 32768) return Fail(Error("CA 私钥不可用"));
  return protect ? platform::ProtectData(in) : platform::UnprotectData(in);
}

Result<std::optional<mitmCertificate>> certificateInfo(const mitmSettings& s) {
  if (s.certificate.empty()) return std::optional<mitmCertificate>();
  X509Ptr x = parseDER(s.certificate);
  if (!x || !isCA(x.get())) return Fail(certificateInvalid());
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.certificate.data()), s.certificate.size(), sum);
  mitmCertificate c;
  for (unsigned char b : sum) c.fingerprint += fmt::format("{:02X}", b);
  struct tm t {};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &t)) return Fail(certificateInvalid());
  c.notAfter = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                           t.tm_hour, t.tm_min, t.tm_sec);
  return std::optional<mitmCertificate>(std::move(c));
}

Result<void> createCertificate(mitmSettings& s, Clock::time_point now) {
  auto ca = generateMitmCA(now);
  if (!ca) return Fail(ca.error());
  auto sealed = mitmKeyDPAPI(ca->pkcs8, true);
  wipe(ca->pkcs8);
  if (!sealed) return Fail(sealed.error());
  wipe(s.protectedKey);
  s.certificate = std::move(ca->der);
  s.protectedKey = std::move(*sealed);
  return {};
}

Result<std::shared_ptr<const OpenedCA>> openCA(const mitmSettings& s, Clock::time_point now) {
  X509Ptr x = s.certificate.empty() ? nullptr : parseDER(s.certificate);
  time_t t = toTimeT(now);
  if (!x || !isCA(x.get()) || ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), t) > 0 ||
      ASN1_TIME_cmp_time_t(X509_get0_notAfter(x.get()), t) <= 0)
    return Fail(Error("证书缺失或过期"));
  auto plain = mitmKeyDPAPI(s.protectedKey, false);
  if (!plain) return Fail(plain.error());
  const auto* p = reinterpret_cast<const unsigned char*>(plain->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain->size())));
  wipe(*plain);
  PkeyPtr key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_eq(key.get(), X509_get0_pubkey(x.get())) != 1)
    return Fail(Error("证书和私钥不匹配"));
  return std::shared_ptr<const OpenedCA>(std::make_shared<OpenedCA>(x.release(), key.release()));
}

Result<mitmCertificate> exportMitmCertificate(const std::string& dataDir, const mitmSettings& s) {
  auto info = certificateInfo(s);
  if (!info) return Fail(info.error());
  if (!*info) return Fail(protocol::NewAPIError("MITM_CERTIFICATE", "请先生成 HTTPS 调试证书", false));
  mitmCertificate c = std::move(**info);
  c.pem = pemOf(s.certificate);
  c.path = dataDir + "/" + std::string(kExportFile);
  if (!platform::WriteFileAtomic(c.path, c.pem, 0644))
    return Fail(protocol::NewAPIError("MITM_STORAGE", "无法导出 HTTPS 调试证书", true));
  return c;
}

Result<ssl::Certificate> issueMitmLeaf(const OpenedCA& ca, const std::string& host, Clock::time_point now) {
  auto key = newP256Key();
  if (!key) return Fail(key.error());
  X509Ptr x(X509_new());
  std::unique_ptr<X509_NAME, NameFree> empty(X509_NAME_new());
  if (!x || !empty || !X509_set_version(x.get(), 2)) return Fail(sslError("certificate"));
  if (auto r = setSerial(x.get(), 16, /*clearTop=*/false); !r) return Fail(r.error());
  if (!X509_set_subject_name(x.get(), empty.get()) ||
      !X509_set_issuer_name(x.get(), X509_get_subject_name(ca.cert())))
    return Fail(sslError("certificate name"));
  time_t end = toTimeT(now + std::chrono::hours(24));
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(ca.cert()), end) < 0) {
    if (!X509_set1_notAfter(x.get(), X509_get0_notAfter(ca.cert()))) return Fail(sslError("certificate"));
  } else if (!ASN1_TIME_set(X509_getm_notAfter(x.get()), end)) {
    return Fail(sslError("certificate"));
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), toTimeT(now - std::chrono::minutes(1))) ||
      !X509_set_pubkey(x.get(), key->get()))
    return Fail(sslError("certificate"));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_alt_name, "critical,DNS:" + host},
                            std::pair{NID_authority_key_identifier, std::string("keyid:always")}})
    if (auto r = addExt(x.get(), ca.cert(), nid, value); !r) return Fail(r.error());
  if (X509_sign(x.get(), ca.key(), EVP_sha256()) <= 0) return Fail(sslError("certificate signing"));
  auto der = toDER(x.get());
  if (!der) return Fail(der.error());
  auto p8 = toPKCS8(key->get());
  if (!p8) return Fail(p8.error());
  auto pk = ssl::ParsePrivateKeyDER(std::span(reinterpret_cast<const uint8_t*>(p8->data()), p8->size()));
  wipe(*p8);
  if (!pk) return Fail(pk.error());
  ssl::Certificate c;
  c.Chain.push_back(ssl::Bytes(der->begin(), der->end()));
  c.PrivateKey = std::move(*pk);
  return c;
}

}  // namespace zarvo::coreadapter::mitm
