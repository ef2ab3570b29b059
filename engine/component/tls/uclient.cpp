#include "engine/component/tls/uclient.h"

#include <fmt/format.h>

#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/engine_server.h"

namespace zarvo::tls {

namespace {

std::shared_ptr<const tlsengine::hello::Weights> EngineWeights(const std::shared_ptr<const WeightsRecord>& w) {
  if (!w) return nullptr;
  auto o = std::make_shared<tlsengine::hello::Weights>();
  o->Extensions_Append_ALPN = w->Extensions_Append_ALPN;
  o->TLSVersMax_Set_VersionTLS13 = w->TLSVersMax_Set_VersionTLS13;
  o->CipherSuites_Remove_RandomCiphers = w->CipherSuites_Remove_RandomCiphers;
  o->SigAndHashAlgos_Append_ECDSAWithSHA1 = w->SigAndHashAlgos_Append_ECDSAWithSHA1;
  o->SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = w->SigAndHashAlgos_Append_ECDSAWithP521AndSHA512;
  o->SigAndHashAlgos_Append_PSSWithSHA256 = w->SigAndHashAlgos_Append_PSSWithSHA256;
  o->SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = w->SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512;
  o->CurveIDs_Append_X25519 = w->CurveIDs_Append_X25519;
  o->CurveIDs_Append_CurveP521 = w->CurveIDs_Append_CurveP521;
  o->Extensions_Append_Padding = w->Extensions_Append_Padding;
  o->Extensions_Append_Status = w->Extensions_Append_Status;
  o->Extensions_Append_SCT = w->Extensions_Append_SCT;
  o->Extensions_Append_Reneg = w->Extensions_Append_Reneg;
  o->Extensions_Append_EMS = w->Extensions_Append_EMS;
  o->FirstKeyShare_Set_CurveP256 = w->FirstKeyShare_Set_CurveP256;
  o->Extensions_Append_ALPS = w->Extensions_Append_ALPS;
  return o;
}

}  // namespace

namespace detail {

ConnectionState StandardState(const tlsengine::ConnectionState& s) { return ssl::StandardState(s); }

tlsengine::Config EngineConfig(const UConfigRecord& c, const ClientHelloID& id) {
  tlsengine::Config e;
  e.server_name = c.ServerName;
  e.hello_id.client = id.Client;
  e.hello_id.version = id.Version;
  e.hello_id.seed = id.Seed;
  e.hello_id.weights = EngineWeights(id.Weights);
  e.min_version = c.MinVersion;
  e.max_version = c.MaxVersion;
  // Verification is done here rather than by the engine's switch, so that
  // VerifyPeerCertificate still runs when normal verification is off.
  e.insecure_skip_verify = false;
  e.verify_peer = [insecure = c.InsecureSkipVerify, roots = c.RootCAs, time = c.Time,
                   vpc = c.VerifyPeerCertificate](
                      const std::vector<tlsengine::Der>& chain,
                      const std::string& name) -> Result<tlsengine::VerifiedChains> {
    std::vector<std::vector<ssl::X509CertPtr>> verified;
    tlsengine::VerifiedChains ders;
    if (!insecure) {
      auto pool = roots ? roots : ssl::SystemCertPool();
      std::optional<ssl::SystemTime> now;
      if (time) now = time();
      auto r = ssl::VerifyDER(chain, pool.get(), name, now);
      if (!r) return Fail(Errorf("tls: failed to verify certificate: {}", r.error()));
      auto& der_chain = ders.emplace_back();
      for (const auto& cert : *r) der_chain.push_back(cert->Raw());
      verified.push_back(std::move(*r));
    }
    if (vpc) {
      if (auto v = vpc(chain, verified); !v) return Fail(v.error());
    }
    return ders;
  };
  if (c.VerifyConnection)
    e.verify_connection = [vc = c.VerifyConnection](const tlsengine::ConnectionState& s) {
      return vc(StandardState(s));
    };

  // ECH. A server that rejects the offer must hold a certificate for the
  // config's public name; that check ignores InsecureSkipVerify and
  // VerifyPeerCertificate, and the rejection callback replaces it.
  e.ech_config_list = c.EncryptedClientHelloConfigList;
  e.ech_public_name_verify = [roots = c.RootCAs, time = c.Time](
                                 const std::vector<tlsengine::Der>& chain,
                                 const std::string& name) -> Result<tlsengine::VerifiedChains> {
    auto pool = roots ? roots : ssl::SystemCertPool();
    std::optional<ssl::SystemTime> now;
    if (time) now = time();
    auto r = ssl::VerifyDER(chain, pool.get(), name, now);
    if (!r) return Fail(Errorf("tls: failed to verify certificate: {}", r.error()));
    return tlsengine::VerifiedChains{};
  };
  if (c.EncryptedClientHelloRejectionVerify)
    e.ech_rejection_verify = [f = c.EncryptedClientHelloRejectionVerify](const tlsengine::ConnectionState& s) {
      return f(StandardState(s));
    };

  // Client certificates: the callback, else the first configured one.
  if (c.GetClientCertificate || !c.Certificates.empty())
    e.get_client_certificate = [get = c.GetClientCertificate, certs = c.Certificates](
                                   const tlsengine::CertificateRequest& r)
        -> Result<std::optional<tlsengine::ClientCertificate>> {
      CertificatePtr cert;
      if (get) {
        CertificateRequestInfo info;
        info.AcceptableCAs = r.certificate_authorities;
        info.SignatureSchemes = r.signature_schemes;
        info.Version = ssl::VersionTLS13;
        auto got = get(info);
        if (!got) return Fail(got.error());
        cert = *got;
      } else {
        cert = std::make_shared<const Certificate>(certs.front());
      }
      if (!cert || cert->Chain.empty() || !cert->PrivateKey) return std::optional<tlsengine::ClientCertificate>{};
      // The engine's key handle shares the certificate record's ownership.
      return tlsengine::ClientCertificate{cert->Chain,
                                          std::shared_ptr<evp_pkey_st>(cert->PrivateKey, cert->PrivateKey->Native())};
    };
  return e;
}

}  // namespace detail

UConnPtr UClient(net::ConnPtr conn, const UConfigRecord& config, const ClientHelloID& id) {
  return tlsengine::TlsConn::Client(std::move(conn), detail::EngineConfig(config, id));
}

UConnPtr Client(net::ConnPtr conn, const UConfigRecord& config) {
  auto e = detail::EngineConfig(config, {});
  // The engine's own hello asks for the configured protocols, as an
  // ordinary client does (a preset keeps its browser's list instead).
  if (!config.NextProtos.empty()) e.alpn = config.NextProtos;
  return tlsengine::TlsConn::Client(std::move(conn), std::move(e));
}

Result<void> BuildWebsocketHandshakeState(UConn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  auto& h = conn.HandshakeHello().hello;
  if (h.Find(tlsengine::hello::kExtALPN)) h.SetALPN({"http/1.1"});
  else h.extensions.push_back({tlsengine::hello::kExtALPN, tlsengine::hello::EncodeALPN({"http/1.1"})});
  return conn.BuildHandshakeState();
}

Result<void> BuildRemovedX25519MLKEM768HandshakeState(UConn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  auto& b = conn.HandshakeHello();
  b.hello.RemoveGroup(tlsengine::hello::kX25519MLKEM768);
  tlsengine::hello::SyncKeys(b);
  return conn.BuildHandshakeState();
}

}  // namespace zarvo::tls
