/*
 * Wraps OpenSSL for certificates, private keys, trust pools and chain verification, turning its
 * codes into Result errors with readable text. PEM input is split into DER blocks, and
 * certificates pass through X509Cert::ParseDER, which gives each object its own native handle.
 * VerifyDER parses a peer's chain and hands it to Verify, which borrows a cached store from the
 * CertPool and maps a failure through VerifyError. OpenSSL's error queue is shared by all calls on
 * a thread, so failing paths clear it to keep stale entries from showing up in later error texts.
 */
#include "lib/tls/ssl/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "engine/common/text/time.h"
#include "lib/tls/ssl/internal.h"

namespace zarvo::ssl {

// Takes the oldest queued error, which is usually the root cause, then drops the rest. The read
// must come before the clear.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// --- X509Cert -----------------------------------------------------------

Result<X509CertPtr> X509Cert::ParseDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    ERR_clear_error();
    return Fail(Error("x509: malformed certificate"));
  }
  // d2i_X509 moves p past the bytes it consumed, so any gap to the end means extra data after the
  // certificate. For example, a 900-byte certificate in a 905-byte buffer is rejected.
  if (p != der.data() + der.size()) {
    X509_free(x);
    return Fail(Error("x509: trailing data"));
  }
  auto c = std::shared_ptr<X509Cert>(new X509Cert());
  c->der_.assign(der.begin(), der.end());
  // From here the object owns x and its destructor frees it; the early return above has to free it
  // by hand.
  c->x_ = x;
  return X509CertPtr(std::move(c));
}

X509Cert::~X509Cert() { X509_free(x_); }

std::string X509Cert::Subject() const {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x_), buf, sizeof buf);
  return buf;
}

// Returns both DNS and IP entries of the subject alternative names, in certificate order; other
// kinds are skipped. The result is empty if the extension is absent. VerifyError prints this list.
std::vector<std::string> X509Cert::DNSNames() const {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x_, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      char buf[64] = {};
      const unsigned char* d = ASN1_STRING_get0_data(s);
      if (ASN1_STRING_length(s) == 4) {
        snprintf(buf, sizeof buf, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
        out.emplace_back(buf);
      } else if (ASN1_STRING_length(s) == 16) {
        std::string t;
        for (int k = 0; k < 16; k += 2) {
          if (k) t += ':';
          // Joins two bytes into one group without zero padding: 0x0d and 0xb8 give "db8". Runs of
          // zeros are not shortened, so ::1 comes out as 0:0:0:0:0:0:0:1.
          t += fmt::format("{:x}", (d[k] << 8) | d[k + 1]);
        }
        out.push_back(t);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

static SystemTime FromAsn1(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // Civil UTC fields to a time point without timegm (not on every system).
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is January 2024.
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return time_point_cast<SystemTime::duration>(day + hours{tm.tm_hour} + minutes{tm.tm_min} +
                                               seconds{tm.tm_sec});
}

SystemTime X509Cert::NotBefore() const { return FromAsn1(X509_get0_notBefore(x_)); }
SystemTime X509Cert::NotAfter() const { return FromAsn1(X509_get0_notAfter(x_)); }
// X509_check_ca returns several non-zero codes for different kinds of evidence, and all of them
// count as a CA here.
bool X509Cert::IsCA() const { return X509_check_ca(x_) != 0; }

// --- PEM ------------------------------------------------------------------

std::vector<X509CertPtr> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509CertPtr> out;
  for (auto& b : DecodePEMBlocks(pem)) {
    if (b.type != "CERTIFICATE") continue;
    // A block that does not parse is skipped, so one bad certificate does not lose the others in a
    // bundle.
    if (auto c = X509Cert::ParseDER(b.bytes)) out.push_back(*c);
  }
  return out;
}

std::string EncodePEM(std::string_view type, std::span<const uint8_t> der) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string t(type);
  PEM_write_bio(bio, t.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  // The memory behind p belongs to the BIO, so it must be copied before BIO_free.
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// --- keys -----------------------------------------------------------------

PrivateKey::~PrivateKey() { EVP_PKEY_free(k_); }
std::string PrivateKey::Type() const {
  const char* n = EVP_PKEY_get0_type_name(k_);
  return n ? n : "";
}
int PrivateKey::Bits() const { return EVP_PKEY_get_bits(k_); }

// Supplies an empty passphrase. Without a callback OpenSSL would prompt on the terminal for an
// encrypted key and block the process.
static int NoPassword(char*, int, int, void*) { return 0; }

Result<PrivateKeyPtr> ParsePrivateKeyDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!k) {
    ERR_clear_error();
    return Fail(Error("tls: failed to parse private key"));
  }
  // The PrivateKey takes ownership of k and frees it in its destructor.
  return std::make_shared<const PrivateKey>(k);
}

// Builds a Certificate from PEM text. The first CERTIFICATE block must be the leaf, because only
// that one is parsed and compared with the key; the rest are kept as raw DER in input order.
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate cert;
  auto blocks = DecodePEMBlocks(certPEM);
  for (auto& b : blocks)
    if (b.type == "CERTIFICATE") cert.Chain.push_back(std::move(b.bytes));
  if (cert.Chain.empty()) {
    // Moving the bytes out leaves the block entries in place, so an empty list still means that no
    // PEM was found at all.
    if (blocks.empty()) return Fail(Error("tls: failed to find any PEM data in certificate input"));
    return Fail(Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input"));
  }
  auto kblocks = DecodePEMBlocks(keyPEM);
  const PemBlock* kb = nullptr;
  for (auto& b : kblocks) {
    // " PRIVATE KEY" with its leading space is 12 characters, so the size test demands a word
    // before it, as in "EC PRIVATE KEY".
    if (b.type == "PRIVATE KEY" || (b.type.size() > 12 && b.type.ends_with(" PRIVATE KEY"))) {
      kb = &b;
      break;
    }
  }
  if (!kb) {
    if (kblocks.empty()) return Fail(Error("tls: failed to find any PEM data in key input"));
    return Fail(Error("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"));
  }
  // Traditional forms ("RSA PRIVATE KEY", "EC PRIVATE KEY") need the type.
  std::string one = EncodePEM(kb->type, kb->bytes);
  BIO* bio = BIO_new_mem_buf(one.data(), static_cast<int>(one.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr);
  BIO_free(bio);
  if (!k) {
    ERR_clear_error();
    return Fail(Error("tls: failed to parse private key"));
  }
  // Ownership passes to cert before the remaining checks, so the error returns below free the key
  // too. The raw k stays valid while cert holds it.
  cert.PrivateKey = std::make_shared<const PrivateKey>(k);
  auto leaf = X509Cert::ParseDER(cert.Chain[0]);
  if (!leaf) return Fail(leaf.error());
  EVP_PKEY* pub = X509_get0_pubkey((*leaf)->Native());
  if (!pub || EVP_PKEY_eq(pub, k) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: private key does not match public key"));
  }
  cert.Leaf = *leaf;
  return cert;
}

// --- CertPool ---------------------------------------------------------------

CertPool::CertPool() = default;
CertPool::~CertPool() { X509_STORE_free(store_); }

// Adds a certificate unless one with the same raw bytes is present. The cached store is dropped so
// that NewStoreRef rebuilds it with the new entry; verifications already running keep the old
// store through their own reference.
void CertPool::AddCert(X509CertPtr c) {
  std::unique_lock lk(mu_);
  for (auto& have : certs_)
    if (have->Raw() == c->Raw()) return;
  certs_.push_back(std::move(c));
  X509_STORE_free(store_);
  store_ = nullptr;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = ParseCertificatesPEM(pem);
  for (auto& c : certs) AddCert(c);
  // True when at least one certificate parsed, even if it was already in the pool.
  return !certs.empty();
}

std::vector<X509CertPtr> CertPool::Certs() const {
  std::shared_lock lk(mu_);
  return certs_;
}

size_t CertPool::Size() const {
  std::shared_lock lk(mu_);
  return certs_.size();
}

bool CertPool::Contains(const X509Cert& c) const {
  std::shared_lock lk(mu_);
  for (auto& have : certs_)
    if (have->Raw() == c.Raw()) return true;
  return false;
}

// Returns the cached store with an extra reference that the caller must release with
// X509_STORE_free. The reference is taken under the lock, so AddCert cannot free the store in
// between.
x509_store_st* CertPool::NewStoreRef() const {
  {
    std::shared_lock lk(mu_);
    if (store_) {
      X509_STORE_up_ref(store_);
      return store_;
    }
  }
  std::unique_lock lk(mu_);
  // Another thread may have built the store between releasing the shared lock and getting the
  // exclusive one, so test again.
  if (!store_) {
    store_ = X509_STORE_new();
    for (auto& c : certs_) X509_STORE_add_cert(store_, c->Native());
    ERR_clear_error();
  }
  X509_STORE_up_ref(store_);
  return store_;
}

// --- verification -----------------------------------------------------------

static std::string FormatTime(SystemTime t) {
  return text::Time::FromSys(t).UTC().Format(text::kRFC3339);
}

static bool LooksLikeIP(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return true;
  if (name.empty()) return false;
  for (char ch : name)
    if (!(ch == '.' || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

// A verification failure of the given kind, found again by type.
static Error CertificateFailure(CertificateError::Kind kind, std::string text) {
  return Error::WithPayload(std::move(text), CertificateError{kind});
}

// Turns an OpenSSL verify code into an error whose kind callers can test. Date errors describe the
// failing certificate, or the leaf if none is known; name errors always describe the leaf.
static Error VerifyError(int code, const X509Cert& leaf, const X509Cert* failing, const VerifyOptions& opts) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      const X509Cert& c = failing ? *failing : leaf;
      SystemTime now = opts.CurrentTime.value_or(std::chrono::system_clock::now());
      if (code == X509_V_ERR_CERT_HAS_EXPIRED)
        return CertificateFailure(
            CertificateError::Kind::Invalid,
            fmt::format("x509: certificate has expired or is not yet valid: current time {} is after {}",
                        FormatTime(now), FormatTime(c.NotAfter())));
      return CertificateFailure(
          CertificateError::Kind::Invalid,
          fmt::format("x509: certificate has expired or is not yet valid: current time {} is before {}",
                      FormatTime(now), FormatTime(c.NotBefore())));
    }
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      auto names = leaf.DNSNames();
      if (names.empty())
        return CertificateFailure(
            CertificateError::Kind::Hostname,
            fmt::format("x509: certificate is not valid for any names, but wanted to match {}", opts.DNSName));
      return CertificateFailure(
          CertificateError::Kind::Hostname,
          fmt::format("x509: certificate is valid for {}, not {}", fmt::join(names, ", "), opts.DNSName));
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return CertificateFailure(CertificateError::Kind::UnknownAuthority,
                                "x509: certificate signed by unknown authority");
    default:
      return CertificateFailure(CertificateError::Kind::Invalid,
                                fmt::format("x509: {}", X509_verify_cert_error_string(code)));
  }
}

// Builds and checks a chain from the leaf to a pool certificate and returns it leaf first. Without
// Roots the store is empty, so no chain can be trusted; system roots are not consulted.
Result<std::vector<X509CertPtr>> Verify(const X509Cert& leaf, const VerifyOptions& opts) {
  X509_STORE* store = opts.Roots ? opts.Roots->NewStoreRef() : X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The push adds no reference, so opts.Intermediates must keep these certificates alive until the
  // context is freed.
  for (auto& c : opts.Intermediates) sk_X509_push(untrusted, c->Native());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.Native(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Any certificate of the pool is a trust anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, opts.ClientUsage ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  if (opts.CurrentTime)
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(*opts.CurrentTime));
  if (!opts.DNSName.empty()) {
    std::string name = opts.DNSName;
    // Strips the brackets of an IPv6 literal, so "[::1]" is matched as "::1". Error texts still
    // show the name as given.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (LooksLikeIP(name)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        // Not a valid IP after all: match it as a host name.
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
    } else {
      // Ignores the subject's common name and lets a wildcard stand only for a whole label, so
      // "*.test" can match but "w*.test" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  int ok = X509_verify_cert(ctx);
  Result<std::vector<X509CertPtr>> result;
  if (ok == 1) {
    std::vector<X509CertPtr> chain;
    STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx);
    for (int i = 0; i < sk_X509_num(got); ++i) {
      X509* x = sk_X509_value(got, i);
      unsigned char* der = nullptr;
      // The chain belongs to ctx, so each certificate is encoded and parsed again into an object
      // that outlives it.
      int n = i2d_X509(x, &der);
      if (n > 0) {
        if (auto c = X509Cert::ParseDER({der, static_cast<size_t>(n)})) chain.push_back(*c);
        OPENSSL_free(der);
      }
    }
    result = std::move(chain);
  } else {
    int code = X509_STORE_CTX_get_error(ctx);
    X509* cur = X509_STORE_CTX_get_current_cert(ctx);
    std::shared_ptr<const X509Cert> failing;
    if (cur) {
      unsigned char* der = nullptr;
      int n = i2d_X509(cur, &der);
      if (n > 0) {
        if (auto c = X509Cert::ParseDER({der, static_cast<size_t>(n)})) failing = *c;
        OPENSSL_free(der);
      }
    }
    result = Fail(VerifyError(code, leaf, failing.get(), opts));
  }
  // Runs only after the result is built, since the chain and the current certificate are borrowed
  // from ctx. sk_X509_free releases the list but not its certificates, and the store loses just
  // this call's reference.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

// Verifies a raw chain whose first entry is the leaf and whose others serve as intermediates.
// Unlike PEM bundle loading, one malformed entry rejects the whole chain. An empty dnsName skips
// the name check.
Result<std::vector<X509CertPtr>> VerifyDER(std::span<const Bytes> chain, const CertPool* roots,
                                           std::string_view dnsName, std::optional<SystemTime> now) {
  if (chain.empty()) return Fail(Error("tls: no peer certificates"));
  std::vector<X509CertPtr> parsed;
  for (auto& der : chain) {
    auto c = X509Cert::ParseDER(der);
    if (!c) return Fail(c.error());
    parsed.push_back(*c);
  }
  VerifyOptions o;
  // The aliasing pointer has no owner and never deletes the pool, so roots must stay alive during
  // the call.
  if (roots) {
    // Borrow the caller's pool without taking ownership.
    o.Roots = std::shared_ptr<CertPool>(std::shared_ptr<CertPool>(), const_cast<CertPool*>(roots));
  }
  o.Intermediates.assign(parsed.begin() + 1, parsed.end());
  o.DNSName = std::string(dnsName);
  o.CurrentTime = now;
  return Verify(*parsed[0], o);
}

}  // namespace zarvo::ssl
