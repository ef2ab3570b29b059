// The local debugging CA: making, protecting, opening and exporting it, and
// the host certificates it issues.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core-adapter/system/mitm/settings.h"
#include "engine/common/errors/errors.h"
#include "lib/tls/ssl/x509.h"

struct x509_st;
struct evp_pkey_st;

namespace zarvo::coreadapter::mitm {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kCACommonName = "Zarvo 本机 HTTPS 调试 CA";
inline constexpr std::string_view kExportFile = "Zarvo-HTTPS-Debug-CA.crt";

struct mitmCertificate {
  std::string fingerprint;  // SHA-256 of the DER, 64 upper-case hex digits
  std::string notAfter;     // RFC 3339, whole seconds, "Z"
  std::string pem;
  std::string path;
};

// The CA opened for signing.
class OpenedCA {
 public:
  OpenedCA(x509_st* cert, evp_pkey_st* key);
  ~OpenedCA();
  OpenedCA(const OpenedCA&) = delete;
  OpenedCA& operator=(const OpenedCA&) = delete;
  x509_st* cert() const { return cert_; }
  evp_pkey_st* key() const { return key_; }
  // The certificate's DER bytes.
  std::string der() const;

 private:
  x509_st* cert_;
  evp_pkey_st* key_;
};

// A new CA: its DER and its private key as PKCS #8 DER (the caller wipes it).
struct GeneratedCA {
  std::string der;
  std::string pkcs8;
};
Result<GeneratedCA> generateMitmCA(Clock::time_point now);

// Seals (protect) or opens the CA key for the current user. Empty or above
// 32768 bytes: "CA 私钥不可用".
Result<std::string> mitmKeyDPAPI(std::string_view in, bool protect);

// nullopt without a certificate; MITM_CERTIFICATE for one that is unusable.
Result<std::optional<mitmCertificate>> certificateInfo(const mitmSettings& s);
// A fresh CA into the record (not yet saved); the record stays as it was on
// failure.
Result<void> createCertificate(mitmSettings& s, Clock::time_point now);
// "证书缺失或过期", "证书和私钥不匹配", or the key's unsealing error.
Result<std::shared_ptr<const OpenedCA>> openCA(const mitmSettings& s, Clock::time_point now);
// Writes Zarvo-HTTPS-Debug-CA.crt; the summary with the PEM and its path.
Result<mitmCertificate> exportMitmCertificate(const std::string& dataDir, const mitmSettings& s);
// A certificate for host, with its own fresh key, valid for a day at most.
Result<ssl::Certificate> issueMitmLeaf(const OpenedCA& ca, const std::string& host, Clock::time_point now);

// RFC 3339 in UTC with whole seconds.
std::string formatUTCSeconds(Clock::time_point t);

}  // namespace zarvo::coreadapter::mitm
