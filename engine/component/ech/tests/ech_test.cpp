#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/common/net/tcp.h"
#include "engine/component/ech/ech.h"
#include "engine/component/ech/tests/ech_lists.h"
#include "engine/component/tls/tls.h"
#include "engine/component/tls/uclient.h"
#include "engine/constant/path/path.h"
#include "lib/crypto/hpke.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/server.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::ech {
namespace {

namespace asio = boost::asio;
using V = std::vector<uint8_t>;
using testlists::EchConfigBytes;
using testlists::ListOf;

using ::zarvo::testing::RunOn;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

V Entry(const V& key, const V& config) {
  V out{static_cast<uint8_t>(key.size() >> 8), static_cast<uint8_t>(key.size())};
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(static_cast<uint8_t>(config.size() >> 8));
  out.push_back(static_cast<uint8_t>(config.size()));
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

// Config list sources: one that records the name it was asked for, one that
// hands out a fixed list.
Task<Result<V>> RecordName(std::shared_ptr<std::string> asked, std::string name) {
  *asked = std::move(name);
  co_return V{0, 0};
}
Task<Result<V>> GiveList(V list) { co_return list; }

std::string Pem(const V& payload, std::string type = "ECH KEYS") { return ssl::EncodePEM(type, payload); }

TEST(EchTest, ClientHandle) {
  async::Runtime rt(1);
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "site.test";
  cfg->MinVersion = ssl::VersionTLS12;
  cfg->MaxVersion = ssl::VersionTLS13;
  auto ech = std::make_shared<Config>();
  auto asked = std::make_shared<std::string>();
  ech->GetEncryptedClientHelloConfigList = [asked](async::Context, std::string name) {
    return RecordName(asked, std::move(name));
  };
  auto r = RunOn(rt.ExecutorAt(0), Config::ClientHandle(ech, async::Context::Background(), cfg));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(*asked, "site.test");
  EXPECT_EQ(cfg->EncryptedClientHelloConfigList, (V{0, 0}));
  EXPECT_EQ(cfg->MinVersion, ssl::VersionTLS13);
  EXPECT_EQ(cfg->MaxVersion, ssl::VersionTLS13);

  auto unset = std::make_shared<tls::Config>();
  EXPECT_TRUE(RunOn(rt.ExecutorAt(0), Config::ClientHandleUTLS(ech, async::Context::Background(), unset)));
  EXPECT_EQ(unset->MinVersion, 0);  // unset bounds stay unset
  EXPECT_EQ(unset->MaxVersion, 0);

  static const Error lookup("no HTTPS record");
  ech->GetEncryptedClientHelloConfigList = [](async::Context, std::string) -> Task<Result<V>> {
    co_return Fail(lookup);
  };
  auto e = RunOn(rt.ExecutorAt(0), Config::ClientHandle(ech, async::Context::Background(), cfg));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "resolve ECH config error: no HTTPS record");
  EXPECT_TRUE(Is(e.error(), lookup));
  EXPECT_TRUE(RunOn(rt.ExecutorAt(0), Config::ClientHandle(nullptr, async::Context::Background(), cfg)));
}

TEST(EchTest, KeyTexts) {
  V two = Entry({1, 2, 3}, {4, 5});
  V more = Entry({9}, {8});
  two.insert(two.end(), more.begin(), more.end());
  auto keys = ReadECHKeys(Pem(two));
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].PrivateKey, (V{1, 2, 3}));
  EXPECT_EQ((*keys)[0].Config, (V{4, 5}));
  EXPECT_FALSE((*keys)[1].SendAsRetry);

  V no_config_len{0, 1, 7};
  V cut_config{0, 1, 7, 0, 5, 1};
  V cut_key{0, 9, 1};
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"no block", "hello", "invalid ECH keys pem"},
      {"other type", Pem(two, "PRIVATE KEY"), "invalid ECH keys pem"},
      {"second block", Pem(two) + Pem(two), "invalid ECH keys pem"},
      {"bytes after", Pem(two) + "x", "invalid ECH keys pem"},
      {"empty payload", Pem({}), "parse ECH keys: empty ECH keys"},
      {"no config length", Pem(no_config_len), "parse ECH keys: error parsing config"},
      {"config cut", Pem(cut_config), "parse ECH keys: error parsing config"},
      {"key cut", Pem(cut_key), "parse ECH keys: error parsing private key"},
      {"one length byte", Pem({0}), "parse ECH keys: error parsing private key"},
  };
  for (auto& c : cases) {
    auto r = ReadECHKeys(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
}

TEST(EchTest, LoadECHKeyInlineFileAndReload) {
  testing::TempDir home, outside;
  path::Path().SetHomeDir(home.path());
  path::Path().SetSafePaths({});
  tls::ClientHelloInfo hello;

  tls::Config none;
  EXPECT_TRUE(LoadECHKey("", none).has_value());
  EXPECT_FALSE(none.GetEncryptedClientHelloKeys);

  tls::Config inl;
  ASSERT_TRUE(LoadECHKey(Pem(Entry({1}, {2})), inl).has_value());
  EXPECT_EQ(inl.GetEncryptedClientHelloKeys(hello)->at(0).PrivateKey, (V{1}));

  // Valid block followed by a second one: not inline, and no such file.
  tls::Config two;
  auto e = LoadECHKey(Pem(Entry({1}, {2})) + Pem(Entry({1}, {2})), two);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text().rfind(
                "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ", 0),
            0u);

  WriteFile(outside.File("k.pem"), Pem(Entry({1}, {2})));
  tls::Config unsafe;
  auto u = LoadECHKey(outside.File("k.pem"), unsafe);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: path is "
            "not subpath of home directory or SAFE_PATHS: " +
                outside.File("k.pem") + " \n allowed paths: [" + home.path() + "]");

  WriteFile(home.File("ech.pem"), Pem(Entry({1}, {2})));
  auto cfg = std::make_shared<tls::Config>();
  ASSERT_TRUE(LoadECHKey("ech.pem", *cfg).has_value());  // relative: under home
  auto current = [&] { return cfg->GetEncryptedClientHelloKeys(hello)->at(0).PrivateKey; };
  EXPECT_EQ(current(), (V{1}));
  auto waitFor = [&](V want) { return zarvo::testing::WaitUntil([&] { return current() == want; }); };
  WriteFile(home.File("ech.pem"), Pem(Entry({7}, {2})));
  EXPECT_TRUE(waitFor({7}));
  WriteFile(home.File("ech.pem"), "garbage");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(current(), (V{7}));
  // Dropping the settings stops the watcher (no report may reach freed keys).
  cfg.reset();
  WriteFile(home.File("ech.pem"), Pem(Entry({8}, {2})));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The settings path end to end: ech::Config -> ClientHandleUTLS -> UConfig
// -> UClient, against the engine's TLS server holding keys loaded from an
// "ECH KEYS" text.
struct Outcome {
  Result<void> handshake;
  tlsengine::ConnectionState state;
};

net::Task<void> ServeOne(std::shared_ptr<net::TcpListener> l, tlsengine::ServerConfig cfg) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto conn = tlsengine::TlsConn::Server(*c, std::move(cfg));
  (void)co_await conn->Handshake();
  conn->Close();
}

TEST(EchTest, SettingsReachTheEngine) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca, stranger("Other CA");
  ASSERT_TRUE(ca.ok() && stranger.ok());
  auto secret = ca.Issue("secret.test", "DNS:secret.test");
  auto pub = ca.Issue("public.test", "DNS:public.test");
  auto untrusted = stranger.Issue("public.test", "DNS:public.test");
  auto roots = std::make_shared<ssl::CertPool>();
  ASSERT_TRUE(roots->AppendCertsFromPEM(ca.ca().cert_pem));

  auto client_key = crypto::hpke::GenerateKeyPair(crypto::hpke::KemId::kDhkemX25519HkdfSha256);
  auto server_key = crypto::hpke::GenerateKeyPair(crypto::hpke::KemId::kDhkemX25519HkdfSha256);
  V client_config = EchConfigBytes(1, client_key.public_key, "public.test");
  V server_config = EchConfigBytes(1, server_key.public_key, "public.test");

  struct Case {
    std::string name;
    V server_private, server_config;
    ssl::testcerts::KeyPair public_cert;
    bool insecure;
    bool rejection_callback;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"accepted", client_key.private_key, client_config, pub, false, false, ""},
      // Rejected: the public name's certificate is checked against the roots
      // even with verification switched off, and the retry configs come back.
      {"rejected", server_key.private_key, server_config, pub, true, false, "tls: server rejected ECH"},
      {"rejected by an untrusted server", server_key.private_key, server_config, untrusted, true, false,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"rejection callback", server_key.private_key, server_config, untrusted, true, true,
       "callback says no"},
  };
  async::Runtime rt(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::Config keys_holder;
    ASSERT_TRUE(LoadECHKey(Pem(Entry(c.server_private, c.server_config)), keys_holder));

    auto ex = rt.ExecutorAt(0);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    std::shared_ptr<net::TcpListener> listener = std::move(*l);
    tlsengine::ServerConfig scfg;
    auto secret_cert = tlsengine::ServerCertificate::FromPEM(secret.cert_pem, secret.key_pem);
    auto public_cert = tlsengine::ServerCertificate::FromPEM(c.public_cert.cert_pem, c.public_cert.key_pem);
    ASSERT_TRUE(secret_cert && public_cert);
    scfg.get_certificate = [s = *secret_cert, p = *public_cert](const tlsengine::ClientHelloInfo& info)
        -> Result<tlsengine::ServerCertificatePtr> { return info.server_name == "secret.test" ? s : p; };
    scfg.get_ech_keys = [get = keys_holder.GetEncryptedClientHelloKeys] {
      // Loaded keys are never retry configs; these tests want them sent.
      std::vector<tlsengine::EchServerKey> out;
      auto keys = get({});
      for (auto& k : *keys) out.push_back({k.Config, k.PrivateKey, true});
      return out;
    };
    async::Spawn(ex, ServeOne(listener, scfg));

    auto std_cfg = std::make_shared<tls::Config>();
    std_cfg->ServerName = "secret.test";
    std_cfg->RootCAs = roots;
    std_cfg->InsecureSkipVerify = c.insecure;
    std_cfg->MinVersion = ssl::VersionTLS12;
    bool vpc_called = false;
    std_cfg->VerifyPeerCertificate = [&vpc_called](
                                         const std::vector<ssl::Bytes>&,
                                         const std::vector<std::vector<ssl::X509CertPtr>>&) -> Result<void> {
      vpc_called = true;
      return {};
    };
    bool callback_saw_rejection = false;
    if (c.rejection_callback)
      std_cfg->EncryptedClientHelloRejectionVerify = [&](const tls::ConnectionState& s) -> Result<void> {
        callback_saw_rejection = !s.ECHAccepted && s.PeerCertificates.size() == 1;
        return Fail(Error("callback says no"));
      };
    auto ech = std::make_shared<Config>();
    ech->GetEncryptedClientHelloConfigList = [list = ListOf(client_config)](async::Context, std::string) {
      return GiveList(list);
    };
    auto u = tls::UConfig(*std_cfg);
    ASSERT_TRUE(RunOn(ex, Config::ClientHandleUTLS(ech, async::Context::Background(), u)));
    EXPECT_EQ(u->MinVersion, ssl::VersionTLS13);

    auto o = RunOn(ex, [](uint16_t port, tls::UConfigPtr u) -> Task<Outcome> {
      Outcome o{Result<void>{}, {}};
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!tcp) {
        o.handshake = Fail(tcp.error());
        co_return o;
      }
      auto conn = tls::UClient(*tcp, *u, {"Chrome", "133"});
      o.handshake = co_await conn->Handshake();
      o.state = conn->GetConnectionState();
      conn->Close();
      co_return o;
    }(listener->Addr().port(), u));
    listener->Close();

    if (c.error.empty()) {
      ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
      EXPECT_TRUE(o.state.ech_accepted);
      EXPECT_TRUE(vpc_called);
      continue;
    }
    ASSERT_FALSE(o.handshake);
    EXPECT_EQ(o.handshake.error().Text(), c.error);
    EXPECT_FALSE(vpc_called);  // not on the rejection path
    EXPECT_EQ(callback_saw_rejection, c.rejection_callback);
    if (c.error == "tls: server rejected ECH") {
      const auto* rej = As<tlsengine::ech::RejectionError>(o.handshake.error());
      ASSERT_NE(rej, nullptr);
      EXPECT_EQ(rej->retry_config_list, ListOf(server_config));
    }
  }
}

}  // namespace
}  // namespace zarvo::ech
