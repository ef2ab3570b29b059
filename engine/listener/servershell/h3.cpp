#include "engine/listener/servershell/h3.h"

#include <utility>

#include "engine/component/ca/ca.h"
#include "engine/component/ech/ech.h"
#include "lib/tls/ssl/engine_server.h"

namespace zarvo::servershell {

Result<tlsengine::ServerConfig> QuicServerTLS(Record r, std::vector<std::string> alpn) {
  // The ECH keys serve whichever pair the handshake presents, the one made
  // at start included (BuildTLSConfig loads them only beside a configured
  // pair).
  const std::string echKey = std::exchange(r.EchKey, "");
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
  if (!echKey.empty()) {
    if (auto e = ech::LoadECHKey(echKey, **tls); !e) return Fail(e.error());
  }
  auto ec = H3EndpointConfig(*tls);
  ec.tls.alpn = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
  return std::move(ec.tls);
}

quic::EndpointConfig H3EndpointConfig(ssl::ConfigPtr tls) {
  quic::EndpointConfig ec;
  ec.tls = ssl::EngineServerConfig(std::move(tls));
  ec.tls.alpn = {"h3"};
  return ec;
}

}  // namespace zarvo::servershell
