#include "lib/tls/ssl/engine_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

namespace zarvo::ssl {

namespace {

Result<tlsengine::ServerCertificatePtr> ToEngineCertificate(const Certificate& c) {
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
  OPENSSL_cleanse(key.data(), key.size());
  if (!out) return Fail(out.error());
  return tlsengine::ServerCertificatePtr(*out);
}

// The key pair of the standard settings in the engine's form.
class CertificateBridge {
 public:
  explicit CertificateBridge(ConfigPtr cfg) : cfg_(std::move(cfg)) {}

  Result<tlsengine::ServerCertificatePtr> Get(const tlsengine::ClientHelloInfo& hello) {
    auto pair = Pick(hello);
    if (!pair) return Fail(pair.error());
    std::lock_guard lk(mu_);
    if (*pair == last_ && converted_) return converted_;
    auto conv = ToEngineCertificate(**pair);
    if (!conv) return Fail(conv.error());
    last_ = *pair;
    converted_ = *conv;
    return converted_;
  }

 private:
  Result<CertificatePtr> Pick(const tlsengine::ClientHelloInfo& hello) {
    const Config& cfg = *cfg_;
    if (cfg.GetCertificate) {
      ClientHelloInfo info = hello.hello ? StandardHelloInfo(*hello.hello) : ClientHelloInfo{};
      info.ServerName = hello.server_name;
      auto r = cfg.GetCertificate(info);
      if (!r) return Fail(r.error());
      if (*r) return *r;
    }
    if (cfg.Certificates.empty()) return Fail(Error("tls: no certificates configured"));
    const Certificate* pick = &cfg.Certificates.front();
    if (!hello.server_name.empty()) {
      for (const auto& c : cfg.Certificates) {
        auto leaf = c.Leaf ? Result<X509CertPtr>(c.Leaf) : X509Cert::ParseDER(c.Chain.front());
        if (leaf && X509_check_host((*leaf)->Native(), hello.server_name.c_str(), hello.server_name.size(), 0,
                                    nullptr) == 1) {
          pick = &c;
          break;
        }
      }
    }
    // The settings outlive every handshake made with them.
    return CertificatePtr(cfg_, pick);
  }

  ConfigPtr cfg_;
  std::mutex mu_;
  CertificatePtr last_;
  tlsengine::ServerCertificatePtr converted_;
};

}  // namespace

ClientHelloInfo StandardHelloInfo(const tlsengine::hello::ClientHello& ch) {
  ClientHelloInfo info;
  info.ServerName = ch.ServerName().value_or("");
  info.CipherSuites = ch.cipher_suites;
  info.SupportedCurves = ch.SupportedGroups().value_or(std::vector<uint16_t>{});
  info.SignatureSchemes = ch.SignatureAlgorithms().value_or(std::vector<uint16_t>{});
  info.SupportedProtos = ch.ALPN().value_or(std::vector<std::string>{});
  info.SupportedVersions = ch.SupportedVersions().value_or(std::vector<uint16_t>{ch.legacy_version});
  for (const auto& e : ch.extensions) info.Extensions.push_back(e.type);
  return info;
}

std::vector<tlsengine::EchServerKey> EngineEchKeys(const std::vector<EncryptedClientHelloKey>& keys) {
  std::vector<tlsengine::EchServerKey> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back({k.Config, k.PrivateKey, k.SendAsRetry});
  return out;
}

ConnectionState StandardState(const tlsengine::ConnectionState& s) {
  ConnectionState o;
  o.Version = s.version;
  o.HandshakeComplete = s.handshake_complete;
  o.DidResume = s.did_resume;
  o.CipherSuite = s.cipher_suite;
  o.NegotiatedProtocol = s.negotiated_protocol;
  o.NegotiatedProtocolIsMutual = !s.negotiated_protocol.empty();
  o.ServerName = s.server_name;
  for (const auto& der : s.peer_certificates)
    if (auto c = X509Cert::ParseDER(der)) o.PeerCertificates.push_back(*c);
  for (const auto& chain : s.verified_chains) {
    std::vector<X509CertPtr> certs;
    for (const auto& der : chain)
      if (auto c = X509Cert::ParseDER(der)) certs.push_back(*c);
    o.VerifiedChains.push_back(std::move(certs));
  }
  o.SignedCertificateTimestamps = s.signed_certificate_timestamps;
  o.OCSPResponse = s.ocsp_response;
  o.TLSUnique = s.tls_unique;
  o.ECHAccepted = s.ech_accepted;
  return o;
}

tlsengine::ServerConfig EngineServerConfig(ConfigPtr cfg) {
  tlsengine::ServerConfig sc;
  sc.alpn = cfg->NextProtos;
  if (!cfg->CurvePreferences.empty()) sc.groups = cfg->CurvePreferences;
  if (cfg->Time) sc.time = [now = cfg->Time] { return now(); };
  auto bridge = std::make_shared<CertificateBridge>(cfg);
  sc.get_certificate = [bridge](const tlsengine::ClientHelloInfo& hello) { return bridge->Get(hello); };
  if (cfg->GetEncryptedClientHelloKeys || !cfg->EncryptedClientHelloKeys.empty()) {
    // Asked without the hello (the engine asks with none); keys that cannot
    // be had reject the offer: the outer hello is answered.
    sc.get_ech_keys = [cfg] {
      if (!cfg->GetEncryptedClientHelloKeys) return EngineEchKeys(cfg->EncryptedClientHelloKeys);
      auto keys = cfg->GetEncryptedClientHelloKeys(ClientHelloInfo{});
      return keys ? EngineEchKeys(*keys) : std::vector<tlsengine::EchServerKey>{};
    };
  }
  const ClientAuthType policy = cfg->ClientAuth;
  if (policy == ClientAuthType::NoClientCert) return sc;
  const bool require =
      policy == ClientAuthType::RequireAnyClientCert || policy == ClientAuthType::RequireAndVerifyClientCert;
  const bool verify =
      policy == ClientAuthType::VerifyClientCertIfGiven || policy == ClientAuthType::RequireAndVerifyClientCert;
  sc.client_auth = require ? tlsengine::ClientAuth::Require : tlsengine::ClientAuth::Request;
  sc.verify_client = [verify, roots = cfg->ClientCAs,
                      now = cfg->Time](const std::vector<tlsengine::Der>& chain) -> Result<void> {
    if (!verify) return {};
    auto leaf = X509Cert::ParseDER(chain.front());
    if (!leaf) return Fail(leaf.error());
    VerifyOptions o;
    o.Roots = roots;
    o.ClientUsage = true;
    if (now) o.CurrentTime = now();
    for (size_t i = 1; i < chain.size(); ++i)
      if (auto c = X509Cert::ParseDER(chain[i])) o.Intermediates.push_back(*c);
    auto v = Verify(**leaf, o);
    if (!v) return Fail(v.error());
    return {};
  };
  return sc;
}

}  // namespace zarvo::ssl
