#include "engine/listener/servershell/h3.h"

#include <mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "engine/component/ca/ca.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::servershell {

namespace {

// The key pair of the standard settings in the own TLS engine's form,
// converted again only when the loader hands out another pair.
class CertificateBridge {
 public:
  explicit CertificateBridge(ssl::ConfigPtr tls) : tls_(std::move(tls)) {}

  Result<tlsengine::ServerCertificatePtr> Get() {
    auto c = tls_->GetCertificate(ssl::ClientHelloInfo{});
    if (!c) return Fail(c.error());
    std::lock_guard lk(mu_);
    if (*c == last_ && converted_) return converted_;
    auto conv = Convert(**c);
    if (!conv) return Fail(conv.error());
    last_ = *c;
    converted_ = *conv;
    return converted_;
  }

 private:
  static Result<tlsengine::ServerCertificatePtr> Convert(const ssl::Certificate& c) {
    if (!c.PrivateKey || c.Chain.empty()) return Fail(Error("tls: no certificate"));
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(c.PrivateKey->Native());
    if (!p8) return Fail(Error("tls: private key cannot be exported"));
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) return Fail(Error("tls: private key cannot be exported"));
    std::vector<uint8_t> key(der, der + n);
    OPENSSL_cleanse(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    std::vector<tlsengine::Der> chain(c.Chain.begin(), c.Chain.end());
    auto out = tlsengine::ServerCertificate::FromDER(std::move(chain), key);
    std::fill(key.begin(), key.end(), 0);
    if (!out) return Fail(out.error());
    return tlsengine::ServerCertificatePtr(*out);
  }

  ssl::ConfigPtr tls_;
  std::mutex mu_;
  ssl::CertificatePtr last_;
  tlsengine::ServerCertificatePtr converted_;
};

}  // namespace

Result<tlsengine::ServerConfig> QuicServerTLS(const Record& r, std::vector<std::string> alpn) {
  auto tls = BuildTLSConfig(r);
  if (!tls) return Fail(tls.error());
  if (!(*tls)->GetCertificate) {
    // No key pair: a random self-signed one made now.
    auto loader = ca::NewTLSKeyPairLoader("", "");
    if (!loader) return Fail(loader.error());
    (*tls)->GetCertificate = [l = *loader](const ssl::ClientHelloInfo&) -> Result<ssl::CertificatePtr> {
      return l();
    };
  }
  auto ec = H3EndpointConfig(*tls);
  ec.tls.alpn = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
  return std::move(ec.tls);
}

quic::EndpointConfig H3EndpointConfig(ssl::ConfigPtr tls) {
  quic::EndpointConfig ec;
  ec.tls.alpn = {"h3"};
  if (tls->Time) {
    auto now = tls->Time;
    ec.tls.time = [now] { return now(); };
  }
  auto bridge = std::make_shared<CertificateBridge>(tls);
  ec.tls.get_certificate = [bridge](const tlsengine::ClientHelloInfo&) { return bridge->Get(); };
  using ssl::ClientAuthType;
  const ClientAuthType policy = tls->ClientAuth;
  if (policy != ClientAuthType::NoClientCert) {
    const bool require = policy == ClientAuthType::RequireAnyClientCert ||
                         policy == ClientAuthType::RequireAndVerifyClientCert;
    const bool verify = policy == ClientAuthType::VerifyClientCertIfGiven ||
                        policy == ClientAuthType::RequireAndVerifyClientCert;
    ec.tls.client_auth = require ? tlsengine::ClientAuth::Require : tlsengine::ClientAuth::Request;
    ssl::CertPoolPtr roots = tls->ClientCAs;
    auto now = tls->Time;
    ec.tls.verify_client = [verify, roots, now](const std::vector<tlsengine::Der>& chain) -> Result<void> {
      if (!verify) return {};
      auto leaf = ssl::X509Cert::ParseDER(chain.front());
      if (!leaf) return Fail(leaf.error());
      ssl::VerifyOptions o;
      o.Roots = roots;
      o.ClientUsage = true;
      if (now) o.CurrentTime = now();
      for (size_t i = 1; i < chain.size(); ++i)
        if (auto c = ssl::X509Cert::ParseDER(chain[i])) o.Intermediates.push_back(*c);
      auto v = ssl::Verify(**leaf, o);
      if (!v) return Fail(v.error());
      return {};
    };
  }
  return ec;
}

}  // namespace zarvo::servershell
