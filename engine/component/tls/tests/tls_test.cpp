#include <gtest/gtest.h>

#include <mutex>

#include "engine/component/tls/tls.h"
#include "engine/log/log.h"

namespace zarvo::tls {
namespace {

// Collects the printed log lines of the engine log.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() {
    log::SetOutput(log::DiscardWriter());
    log::SetLevel(log::LogLevel::Info);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  static bool Has(const std::vector<std::string>& ls, std::string_view text) {
    for (auto& l : ls)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(FingerprintTest, Names) {
  LogCapture cap;
  for (auto n : {"", "none"}) {
    auto [id, ok] = GetFingerprint(n);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(id.Empty());
  }
  EXPECT_TRUE(cap.Take().empty());  // silently

  auto [bad, bad_ok] = GetFingerprint("Chrome");
  EXPECT_FALSE(bad_ok);
  EXPECT_TRUE(LogCapture::Has(cap.Take(), "wrong clientFingerprint:Chrome"));

  EXPECT_EQ(Fingerprints().size(), 18u);
  struct Case {
    std::string name, client, version;
  } cases[] = {{"chrome", "Chrome", "133"},        {"firefox", "Firefox", "148"},   {"safari", "Safari", "26.3"},
               {"ios", "iOS", "14"},               {"android", "Android", "11"},    {"edge", "Edge", "85"},
               {"360", "360Browser", "7.5"},       {"qq", "QQBrowser", "11.1"},     {"chrome120", "Chrome", "120"},
               {"firefox120", "Firefox", "120"},   {"safari16", "Safari", "16.0"},  {"chrome_psk", "Chrome", "100_PSK"},
               {"chrome_psk_shuffle", "Chrome", "106"}, {"chrome_padding_psk_shuffle", "Chrome", "114_PSK"},
               {"chrome_pq", "Chrome", "115_PQ"},  {"chrome_pq_psk", "Chrome", "115_PQ_PSK"}};
  for (auto& c : cases) {
    auto [id, ok] = GetFingerprint(c.name);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(id.Client, c.client) << c.name;
    EXPECT_EQ(id.Version, c.version) << c.name;
    EXPECT_FALSE(id.Seed) << c.name;
  }
  EXPECT_TRUE(LogCapture::Has(cap.Take(), "use specified fingerprint:QQBrowser"));

  // randomized: one seed per run, the adjusted weights.
  auto [r1, ok1] = GetFingerprint("randomized");
  auto [r2, ok2] = GetFingerprint("randomized");
  EXPECT_TRUE(ok1 && ok2);
  EXPECT_EQ(r1.Client, "Randomized");
  ASSERT_TRUE(r1.Seed && r1.Weights);
  EXPECT_EQ(*r1.Seed, *r2.Seed);
  EXPECT_EQ(r1.Weights->TLSVersMax_Set_VersionTLS13, 1.0);
  EXPECT_EQ(r1.Weights->FirstKeyShare_Set_CurveP256, 0.0);
  EXPECT_EQ(r1.Weights->CurveIDs_Append_X25519, DefaultWeights().CurveIDs_Append_X25519);

  // random: chosen once, among four presets, logged once.
  auto [a, aok] = GetFingerprint("random");
  auto [b, bok] = GetFingerprint("random");
  EXPECT_TRUE(aok && bok);
  EXPECT_EQ(a.Str(), b.Str());
  EXPECT_TRUE(a.Client == "Chrome" || a.Client == "Safari" || a.Client == "iOS" || a.Client == "Firefox");
  auto lines = cap.Take();
  EXPECT_TRUE(LogCapture::Has(lines, "use initial random HelloID:" + a.Client));
  int initial = 0;
  for (auto& l : lines) initial += l.find("initial random HelloID:") != std::string::npos &&
                                   l.find("use initial") == std::string::npos;
  EXPECT_LE(initial, 1);
}

TEST(UConfigTest, CarriesAndDrops) {
  Config c;
  c.ServerName = "a.test";
  c.NextProtos = {"h2"};
  c.MinVersion = ssl::VersionTLS12;
  c.InsecureSkipVerify = true;
  c.CurvePreferences = {29, 23};
  c.EncryptedClientHelloConfigList = {1, 2, 3};
  c.EncryptedClientHelloKeys = {{{1}, {2}, true}};
  c.PreferServerCipherSuites = true;
  c.DynamicRecordSizingDisabled = true;
  c.ClientSessionCache = std::make_shared<ssl::SessionCache>();
  c.NameToCertificate.push_back({"x", {}});
  c.GetEncryptedClientHelloKeys = [](const ClientHelloInfo&) -> Result<std::vector<EncryptedClientHelloKey>> {
    return std::vector<EncryptedClientHelloKey>{};
  };
  static const Error boom("verify says no");
  c.VerifyConnection = [](const ConnectionState&) -> Result<void> { return Fail(boom); };
  auto u = UConfig(c);
  EXPECT_EQ(u->ServerName, "a.test");
  EXPECT_EQ(u->NextProtos, c.NextProtos);
  EXPECT_EQ(u->MinVersion, ssl::VersionTLS12);
  EXPECT_TRUE(u->InsecureSkipVerify);
  EXPECT_EQ(u->CurvePreferences, c.CurvePreferences);
  EXPECT_EQ(u->EncryptedClientHelloConfigList, c.EncryptedClientHelloConfigList);
  ASSERT_EQ(u->EncryptedClientHelloKeys.size(), 1u);
  EXPECT_TRUE(u->EncryptedClientHelloKeys[0].SendAsRetry);
  EXPECT_TRUE(Is(u->VerifyConnection({}).error(), boom));  // the callback's error unchanged
  EXPECT_FALSE(u->GetClientCertificate);  // absent stays absent
  EXPECT_FALSE(u->PreferServerCipherSuites);
  EXPECT_FALSE(u->DynamicRecordSizingDisabled);
  EXPECT_FALSE(u->ClientSessionCache);
  EXPECT_TRUE(u->NameToCertificate.empty());
  EXPECT_FALSE(u->GetEncryptedClientHelloKeys);
  EXPECT_TRUE(c.PreferServerCipherSuites);  // source unchanged
}

}  // namespace
}  // namespace zarvo::tls

#include "lib/tls/ssl/tests/testasync.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "engine/component/tls/uclient.h"

namespace zarvo::tls {
namespace {

TEST(ConnectionStateTest, VersionAndSuiteNames) {
  const std::pair<uint16_t, const char*> versions[] = {
      {0x0300, "SSLv3"},   {0x0301, "TLS 1.0"}, {0x0302, "TLS 1.1"},
      {0x0303, "TLS 1.2"}, {0x0304, "TLS 1.3"}, {0x7f1c, "0x7F1C"},
      {0, "0x0000"},
  };
  for (const auto& [v, want] : versions) EXPECT_EQ(VersionName(v), want);
  const std::pair<uint16_t, const char*> suites[] = {
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0x00ff, "0x00FF"},
      {0xabcd, "0xABCD"},
  };
  for (const auto& [id, want] : suites) EXPECT_EQ(CipherSuiteName(id), want);
}

TEST(ConnectionStateTest, PlainConnectionGivesEmptyRecord) {
  async::Runtime rt(1);
  ssl::testasync::RunOn(rt.ExecutorAt(0), []() -> async::Task<void> {
    auto p = co_await ssl::testasync::TcpPair();
    auto st = GetTLSConnectionState(*p.a);
    EXPECT_EQ(st.Version, 0);
    EXPECT_FALSE(st.HandshakeComplete);
    EXPECT_TRUE(st.PeerCertificates.empty());
    p.a->Close();
    p.b->Close();
  }());
}

// Runs a client's and a server's handshake at once; both must succeed.
template <class Server>
async::Task<void> HandshakeBoth(UConnPtr client, std::shared_ptr<Server> server) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto served = ssl::testasync::Go(ex, server->Handshake());
  auto h = co_await client->Handshake();
  auto s = co_await served.Get();
  EXPECT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(s) << s.error().Text();
}

// The engine's own connections (the fingerprinting client, REALITY, the
// engine's server) read as the standard record, exporter included.
TEST(ConnectionStateTest, EngineConnectionsGiveTheStandardRecord) {
  async::Runtime rt(1);
  auto cert = tlsengine::fixtures::MakeSelfSigned("P-256", "state.test");
  ssl::testasync::RunOn(rt.ExecutorAt(0), [](tlsengine::fixtures::SelfSigned cert) -> async::Task<void> {
    auto p = co_await ssl::testasync::TcpPair();
    tlsengine::ServerConfig scfg;
    scfg.certificates = {cert.ServerCert()};
    scfg.alpn = {"h2"};
    auto server = tlsengine::TlsConn::Server(p.b, scfg);
    UConfigRecord ucfg;
    ucfg.ServerName = "state.test";
    ucfg.InsecureSkipVerify = true;
    auto client = UClient(p.a, ucfg, {"Chrome", "133"});
    EXPECT_FALSE(GetTLSConnectionState(*client).HandshakeComplete);
    co_await HandshakeBoth(client, server);

    auto st = GetTLSConnectionState(*client);
    EXPECT_TRUE(st.HandshakeComplete);
    EXPECT_EQ(st.Version, ssl::VersionTLS13);
    EXPECT_EQ(st.CipherSuite, 0x1301);
    EXPECT_EQ(st.NegotiatedProtocol, "h2");
    EXPECT_TRUE(st.NegotiatedProtocolIsMutual);
    EXPECT_EQ(st.ServerName, "state.test");
    EXPECT_FALSE(st.DidResume);
    EXPECT_FALSE(st.ECHAccepted);
    EXPECT_EQ(st.PeerCertificates.size(), 1u);
    if (!st.PeerCertificates.empty()) {
      EXPECT_EQ(st.PeerCertificates[0]->Raw(), cert.der);
    }
    // The record's exporter is the connection's, and both sides agree.
    auto ours = st.ExportKeyingMaterial("EXPORTER-test", std::nullopt, 24);
    auto direct = client->ExportKeyingMaterial("EXPORTER-test", {}, 24);
    auto theirs = GetTLSConnectionState(*server).ExportKeyingMaterial("EXPORTER-test", std::nullopt, 24);
    EXPECT_TRUE(ours && direct && theirs);
    if (ours && direct && theirs) {
      EXPECT_EQ(*ours, *direct);
      EXPECT_EQ(*ours, *theirs);
    }
    EXPECT_EQ(GetTLSConnectionState(*server).ServerName, "state.test");
    client->Close();
    server->Close();
  }(cert));
}

// A refused certificate reaches the caller of the engine's own handshake
// as a certificate failure by type: the handshake error keeps the
// verification error as its cause.
TEST(ClientTest, RefusedCertificatesAreToldApartByType) {
  async::Runtime rt(1);
  auto cert = tlsengine::fixtures::MakeSelfSigned("P-256", "state.test");
  auto parsed = ssl::X509Cert::ParseDER(cert.der);
  ASSERT_TRUE(parsed);
  auto trusting = std::make_shared<ssl::CertPool>();
  trusting->AddCert(*parsed);
  struct Case {
    const char* what;
    std::shared_ptr<ssl::CertPool> roots;  // none: the system's
    ssl::CertificateError::Kind kind;
  } cases[] = {
      {"nobody trusts it", nullptr, ssl::CertificateError::Kind::UnknownAuthority},
      // Trusted, but it names no host (no subject alternative names).
      {"trusted, other name", trusting, ssl::CertificateError::Kind::Hostname},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ssl::testasync::RunOn(rt.ExecutorAt(0),
                          [](tlsengine::fixtures::SelfSigned cert, std::shared_ptr<ssl::CertPool> roots,
                             ssl::CertificateError::Kind kind) -> async::Task<void> {
                            auto p = co_await ssl::testasync::TcpPair();
                            tlsengine::ServerConfig scfg;
                            scfg.certificates = {cert.ServerCert()};
                            auto server = tlsengine::TlsConn::Server(p.b, scfg);
                            UConfigRecord ucfg;
                            ucfg.ServerName = "state.test";
                            ucfg.RootCAs = roots;
                            auto client = UClient(p.a, ucfg, {"Chrome", "133"});
                            auto ex = co_await boost::asio::this_coro::executor;
                            auto served = ssl::testasync::Go(ex, server->Handshake());
                            auto h = co_await client->Handshake();
                            (void)co_await served.Get();
                            CO_ASSERT(!h.has_value());
                            const ssl::CertificateError* found = As<ssl::CertificateError>(h.error());
                            CO_ASSERT(found != nullptr);
                            EXPECT_EQ(found->kind, kind) << h.error().Text();
                            client->Close();
                            server->Close();
                          }(cert, c.roots, c.kind));
  }
}

}  // namespace
}  // namespace zarvo::tls

#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"

namespace zarvo::tls {
namespace {

// The engine's client against the OpenSSL layer's server, whose own record
// tells the true TLS-unique value (TLS 1.2: the client's Finished).
TEST(ConnectionStateTest, VerifiedChainsAndTlsUnique) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("server", "DNS:example.test");
  auto pair = ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(pair) << pair.error().Text();
  auto pool = std::make_shared<ssl::CertPool>();
  ASSERT_TRUE(pool->AppendCertsFromPEM(ca.ca().cert_pem));
  struct Case {
    uint16_t version;
    bool insecure;
  };
  const Case cases[] = {{ssl::VersionTLS12, false}, {ssl::VersionTLS13, false}, {ssl::VersionTLS12, true}};
  async::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:x}{}", c.version, c.insecure ? " insecure" : ""));
    auto scfg = std::make_shared<Config>();
    scfg->Certificates = {*pair};
    scfg->MaxVersion = c.version;
    UConfigRecord ucfg;
    ucfg.ServerName = "example.test";
    ucfg.RootCAs = pool;
    ucfg.InsecureSkipVerify = c.insecure;
    auto seen = std::make_shared<ConnectionState>();
    ucfg.VerifyConnection = [seen](const ConnectionState& s) -> Result<void> {
      *seen = s;
      return {};
    };
    ssl::testasync::RunOn(rt.ExecutorAt(0), [](std::shared_ptr<Config> scfg, UConfigRecord ucfg, Case c,
                                               std::shared_ptr<ConnectionState> seen,
                                               std::string ca_pem) -> async::Task<void> {
      auto p = co_await ssl::testasync::TcpPair();
      auto server = ssl::Server(p.b, scfg);
      CO_ASSERT(server.has_value());
      auto client = UClient(p.a, ucfg, {"Chrome", "133"});
      co_await HandshakeBoth(client, *server);

      auto st = GetTLSConnectionState(*client);
      auto theirs = (*server)->State();
      EXPECT_EQ(st.Version, c.version);
      if (c.version == ssl::VersionTLS12) {
        EXPECT_EQ(st.TLSUnique.size(), 12u);
        EXPECT_EQ(st.TLSUnique, theirs.TLSUnique);
      } else {
        EXPECT_TRUE(st.TLSUnique.empty());
      }
      if (c.insecure) {
        EXPECT_TRUE(st.VerifiedChains.empty());
      } else {
        // The leaf, then the CA it chains to.
        CO_ASSERT(st.VerifiedChains.size() == 1u);
        CO_ASSERT(st.VerifiedChains[0].size() == 2u);
        EXPECT_EQ(st.VerifiedChains[0][0]->Raw(), st.PeerCertificates.at(0)->Raw());
        auto root = ssl::X509Cert::ParseDER(st.VerifiedChains[0][1]->Raw());
        EXPECT_TRUE(root);
        auto roots = std::make_shared<ssl::CertPool>();
        roots->AppendCertsFromPEM(ca_pem);
        EXPECT_TRUE(root && roots->Contains(**root));
      }
      // The verification callback saw the same.
      EXPECT_EQ(seen->VerifiedChains.size(), st.VerifiedChains.size());
      EXPECT_EQ(seen->TLSUnique, st.TLSUnique);
      client->Close();
      (*server)->Close();
    }(scfg, ucfg, c, seen, ca.ca().cert_pem));
  }
}

// Client: the engine's own hello (no browser shape: no GREASE, the
// engine's suites) offering the settings' NextProtos.
TEST(ClientTest, DefaultHelloWithTheConfiguredProtocols) {
  async::Runtime rt(1);
  auto cert = tlsengine::fixtures::MakeSelfSigned("P-256", "plain.test");
  auto expected = tlsengine::hello::BuildClientHello({}, {});
  ASSERT_TRUE(expected);
  struct Case {
    const char* name;
    bool fingerprinted;
  };
  for (const Case c : {Case{"Client", false}, Case{"UClient", true}}) {
    SCOPED_TRACE(c.name);
    auto hello = std::make_shared<tlsengine::hello::ClientHello>();
    tlsengine::ServerConfig scfg;
    scfg.certificates = {cert.ServerCert()};
    scfg.alpn = {"http/1.1"};
    scfg.on_client_hello = [hello](const tlsengine::ClientHelloInfo& info) -> Result<void> {
      *hello = *info.hello;
      return {};
    };
    UConfigRecord ucfg;
    ucfg.ServerName = "plain.test";
    ucfg.InsecureSkipVerify = true;
    ucfg.NextProtos = {"h2", "http/1.1"};
    auto state = ssl::testasync::RunOn(
        rt.ExecutorAt(0),
        [](tlsengine::ServerConfig scfg, UConfigRecord ucfg, bool fingerprinted) -> async::Task<ConnectionState> {
          auto p = co_await ssl::testasync::TcpPair();
          auto server = tlsengine::TlsConn::Server(p.b, scfg);
          auto client = fingerprinted ? UClient(p.a, ucfg, {"Chrome", "120"}) : Client(p.a, ucfg);
          co_await HandshakeBoth(client, server);
          auto st = GetTLSConnectionState(*client);
          client->Close();
          server->Close();
          co_return st;
        }(scfg, ucfg, c.fingerprinted));
    EXPECT_TRUE(state.HandshakeComplete);
    EXPECT_EQ(state.NegotiatedProtocol, "http/1.1");
    EXPECT_EQ(hello->ALPN(), (std::vector<std::string>{"h2", "http/1.1"}));
    bool grease = std::any_of(hello->cipher_suites.begin(), hello->cipher_suites.end(),
                              [](uint16_t s) { return tlsengine::hello::IsGrease(s); });
    EXPECT_EQ(grease, c.fingerprinted);
    if (!c.fingerprinted) {
      EXPECT_EQ(hello->cipher_suites, expected->hello.cipher_suites);
    }
  }
}

}  // namespace
}  // namespace zarvo::tls
