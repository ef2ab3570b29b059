#include "engine/component/tls/tls.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>

#include <fmt/format.h>
#include "lib/tls/ssl/conn.h"
#include "engine/component/tls/uclient.h"

#include "engine/log/log.h"

namespace zarvo::tls {

namespace {

std::map<std::string, ClientHelloID, std::less<>> MakeTable() {
  std::map<std::string, ClientHelloID, std::less<>> t{
      {"random", {}},
      {"chrome", {"Chrome", "133"}},
      {"firefox", {"Firefox", "148"}},
      {"safari", {"Safari", "26.3"}},
      {"ios", {"iOS", "14"}},
      {"android", {"Android", "11"}},
      {"edge", {"Edge", "85"}},
      {"360", {"360Browser", "7.5"}},
      {"qq", {"QQBrowser", "11.1"}},
      {"chrome120", {"Chrome", "120"}},
      {"firefox120", {"Firefox", "120"}},
      {"safari16", {"Safari", "16.0"}},
      {"chrome_psk", {"Chrome", "100_PSK"}},
      {"chrome_psk_shuffle", {"Chrome", "106"}},
      {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK"}},
      {"chrome_pq", {"Chrome", "115_PQ"}},
      {"chrome_pq_psk", {"Chrome", "115_PQ_PSK"}},
      {"randomized", {"Randomized", "0"}},
  };
  // One seed per run: every randomized hello of this run has the same shape.
  auto seed = std::make_shared<PRNGSeed>();
  if (RAND_bytes(seed->data(), static_cast<int>(seed->size())) != 1) {
    std::random_device rd;
    for (auto& b : *seed) b = static_cast<uint8_t>(rd());
  }
  auto weights = std::make_shared<WeightsRecord>(DefaultWeights());
  weights->TLSVersMax_Set_VersionTLS13 = 1;
  weights->FirstKeyShare_Set_CurveP256 = 0;
  t["randomized"].Seed = seed;
  t["randomized"].Weights = weights;
  return t;
}

const ClientHelloID& InitialRandom() {
  static std::once_flag once;
  static ClientHelloID chosen;
  std::call_once(once, [] {
    static constexpr std::pair<const char*, int> kWeights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    std::random_device rd;
    int pick = std::uniform_int_distribution<int>(0, 11)(rd);
    const char* name = kWeights[0].first;
    for (auto& [n, w] : kWeights) {
      if (pick < w) {
        name = n;
        break;
      }
      pick -= w;
    }
    log::Debugln(fmt::format("initial random HelloID:{}", name));
    auto it = Fingerprints().find(name);
    if (it == Fingerprints().end()) log::Warnln(fmt::format("error in initial random HelloID:{}", name));
    else chosen = it->second;
  });
  return chosen;
}

}  // namespace

const std::map<std::string, ClientHelloID, std::less<>>& Fingerprints() {
  static const auto table = MakeTable();
  return table;
}

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {ClientHelloID{}, false};
  if (name == "random") {
    const ClientHelloID& id = InitialRandom();
    log::Debugln(fmt::format("use initial random HelloID:{}", id.Client));
    return {id, true};
  }
  auto it = Fingerprints().find(name);
  if (it == Fingerprints().end()) {
    log::Warnln(fmt::format("wrong clientFingerprint:{}", name));
    return {ClientHelloID{}, false};
  }
  log::Debugln(fmt::format("use specified fingerprint:{}", it->second.Client));
  return {it->second, true};
}

Certificate UCertificate(const Certificate& cert) { return cert; }

UConfigPtr UConfig(const Config& c) {
  auto u = std::make_shared<UConfigRecord>();
  u->Rand = c.Rand;
  u->Time = c.Time;
  u->VerifyPeerCertificate = c.VerifyPeerCertificate;
  u->RootCAs = c.RootCAs;
  u->NextProtos = c.NextProtos;
  u->ServerName = c.ServerName;
  u->ClientAuth = c.ClientAuth;
  u->ClientCAs = c.ClientCAs;
  u->InsecureSkipVerify = c.InsecureSkipVerify;
  u->CipherSuites = c.CipherSuites;
  u->MinVersion = c.MinVersion;
  u->MaxVersion = c.MaxVersion;
  u->SessionTicketsDisabled = c.SessionTicketsDisabled;
  u->Renegotiation = c.Renegotiation;
  u->KeyLogWriter = c.KeyLogWriter;
  u->EncryptedClientHelloConfigList = c.EncryptedClientHelloConfigList;
  for (auto& cert : c.Certificates) u->Certificates.push_back(UCertificate(cert));
  u->CurvePreferences = c.CurvePreferences;
  u->EncryptedClientHelloKeys = c.EncryptedClientHelloKeys;
  // Both stacks share the record types, so the callbacks carry over as they
  // are; wrapping them would change nothing.
  u->GetClientCertificate = c.GetClientCertificate;
  u->GetCertificate = c.GetCertificate;
  u->VerifyConnection = c.VerifyConnection;
  u->EncryptedClientHelloRejectionVerify = c.EncryptedClientHelloRejectionVerify;
  // Not carried: NameToCertificate, GetConfigForClient,
  // PreferServerCipherSuites, SessionTicketKey, ClientSessionCache,
  // DynamicRecordSizingDisabled, GetEncryptedClientHelloKeys.
  return u;
}

std::string VersionName(uint16_t version) {
  switch (version) {
    case 0x0300: return "SSLv3";
    case 0x0301: return "TLS 1.0";
    case 0x0302: return "TLS 1.1";
    case 0x0303: return "TLS 1.2";
    case 0x0304: return "TLS 1.3";
    default: return fmt::format("0x{:04X}", version);
  }
}

std::string CipherSuiteName(uint16_t id) {
  static constexpr std::pair<uint16_t, std::string_view> kNames[] = {
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
      {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
      {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1302, "TLS_AES_256_GCM_SHA384"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
      {0x1304, "TLS_AES_128_CCM_SHA256"},
      {0x1305, "TLS_AES_128_CCM_8_SHA256"},
      {0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
      {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
      {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
      {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
      {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
      {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& [code, name] : kNames)
    if (code == id) return std::string(name);
  return fmt::format("0x{:04X}", id);
}

ConnectionState GetTLSConnectionState(net::Conn& conn) {
  if (auto* t = dynamic_cast<ssl::TlsConn*>(&conn)) return t->State();
  // The engine's own connections: the fingerprinting client and REALITY.
  if (auto* u = dynamic_cast<tlsengine::TlsConn*>(&conn)) {
    auto st = detail::StandardState(u->GetConnectionState());
    st.ExportKeyingMaterial = [weak = u->weak_from_this()](std::string_view label,
                                                           std::optional<std::span<const uint8_t>> context,
                                                           size_t length) -> Result<ssl::Bytes> {
      auto c = weak.lock();
      if (!c) return Fail(errs::Closed());
      // TLS 1.3 does not tell an absent context from an empty one.
      return c->ExportKeyingMaterial(label, context.value_or(std::span<const uint8_t>{}), length);
    };
    return st;
  }
  return {};
}

}  // namespace zarvo::tls
