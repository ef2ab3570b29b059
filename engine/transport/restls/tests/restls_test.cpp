// The engine's layer over the Restls library: settings with the engine's
// pool and clock, the default Chrome 106 hello, pinning and the name check,
// and the wrapper walk through the connection.
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/ca/ca.h"
#include "engine/transport/restls/restls.h"
#include "lib/tls/restls/tests/fixture.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::restls {
namespace {

namespace fx = tlsengine::fixtures;
namespace rt = tlsengine::restls::testutil;
using zarvo::testing::Await;

ssl::X509CertPtr CertFile(const std::string& path) {
  auto c = ssl::X509Cert::ParseDER(fx::ReadPemAsDer(path));
  EXPECT_TRUE(c);
  return c ? *c : nullptr;
}

TEST(RestlsEngine, SettingsCarryTheEnginePoolAndClock) {
  auto c = NewRestlsConfig("cover.test", "pw", "tls13", "100~10", "firefox");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RootCAs, ca::GetCertPool());
  ASSERT_TRUE(c->Time);
  EXPECT_LT(std::chrono::abs(c->Time() - std::chrono::system_clock::now()), std::chrono::minutes(5));
  ASSERT_TRUE(c->ClientID);
  EXPECT_EQ(c->ClientID->client, "Firefox");
  // No preset (empty, "none", unknown names): the handshake picks Chrome 106.
  for (std::string name : {"", "none", "no-such-browser"}) {
    auto n = NewRestlsConfig("cover.test", "pw", "tls13", "", name);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->ClientID) << name;
  }
  // The library's errors unchanged.
  EXPECT_EQ(NewRestlsConfig("h", "pw", "tls1.3", "", "").error().Text(),
            "restls: unknown version hint \"tls1.3\"");
  EXPECT_EQ(NewRestlsConfig("h", "", "tls13", "", "").error().Text(), "restls: password is required");
}

TEST(RestlsEngine, PinningAndNameChecks) {
  zarvo::testing::TempDir dir;
  ASSERT_TRUE(fx::MakeTestPki(dir.path(), "Zarvo-Pin-CA", {{"leaf", fx::kKeyP256, "cover.test"}}));
  auto leaf = CertFile(dir.File("leaf.pem"));
  auto root = CertFile(dir.File("ca.pem"));
  ASSERT_TRUE(leaf && root);
  auto base = NewRestlsConfig("cover.test", "pw", "tls13", "", "");
  ASSERT_TRUE(base);

  // A browser preset name is no pin: the hint, and the settings as they were.
  Config c = *base;
  auto bad = SetFingerprint(c, "chrome", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Text(),
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
      "use `client-fingerprint`");
  EXPECT_FALSE(c.InsecureSkipVerify);
  EXPECT_FALSE(c.VerifyPeer);

  // The root pinned: the leaf is checked for the name, the handshake's
  // server name when none is given.
  auto hex = [](const std::array<uint8_t, 32>& d) {
    std::string s;
    for (uint8_t b : d) s += fmt::format("{:02x}", b);
    return s;
  };
  const std::string pin = hex(ssl::Sha256(root->Raw()));
  const std::vector<ssl::X509CertPtr> chain = {leaf, root};
  Config byServerName = *base;
  ASSERT_TRUE(SetFingerprint(byServerName, pin, ""));
  EXPECT_TRUE(byServerName.InsecureSkipVerify);
  EXPECT_TRUE(byServerName.VerifyPeer(chain, "cover.test"));
  EXPECT_FALSE(byServerName.VerifyPeer(chain, "other.test"));
  Config byName = *base;
  ASSERT_TRUE(SetFingerprint(byName, pin, "cover.test"));
  EXPECT_TRUE(byName.VerifyPeer(chain, "other.test"));
  Config wrongName = *base;
  ASSERT_TRUE(SetFingerprint(wrongName, pin, "other.test"));
  EXPECT_FALSE(wrongName.VerifyPeer(chain, "cover.test"));

  // The name check sees the chain only.
  Config named = *base;
  auto pool = std::make_shared<ssl::CertPool>();
  pool->AddCert(root);
  SetNameCertVerify(named, ca::NewNameCertVerifier(pool, "cover.test", named.Time));
  EXPECT_TRUE(named.VerifyPeer({leaf}, "anything.test"));
  SetNameCertVerify(named, ca::NewNameCertVerifier(pool, "other.test", named.Time));
  EXPECT_FALSE(named.VerifyPeer({leaf}, "cover.test"));
}

// What a raw listener saw of the first record.
Task<std::vector<uint8_t>> FirstRecord(std::shared_ptr<net::TcpListener> l) {
  auto c = co_await l->Accept();
  if (!c) co_return std::vector<uint8_t>{};
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(4096);
  while (in.size() < 5 || in.size() < 5 + (size_t{in[3]} << 8 | in[4])) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  (*c)->Close();
  co_return in;
}

Task<Result<std::shared_ptr<Restls>>> DialRestls(uint16_t port, std::shared_ptr<const Config> cfg) {
  auto raw = co_await rt::DialAddr("127.0.0.1:" + std::to_string(port));
  if (!raw) co_return Fail(raw.error());
  auto hs = NewRestls(Context::Background(), *raw, cfg);
  auto r = co_await std::move(hs);
  if (!r) (*raw)->Close();
  co_return r;
}

TEST(RestlsEngine, WithoutAPresetTheHelloIsChrome106) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::TcpListener> listener = std::move(*l);
  const uint16_t port = listener->Addr().port();
  auto cfg = NewRestlsConfig("cover.test", "pw", "tls13", "", "");
  ASSERT_TRUE(cfg);
  auto shared = std::make_shared<const Config>(*cfg);
  auto seen = std::make_shared<std::vector<uint8_t>>();
  async::Spawn(
      ex, [](std::shared_ptr<net::TcpListener> l, std::shared_ptr<std::vector<uint8_t>> out) -> Task<void> {
        *out = co_await FirstRecord(l);
      }(listener, seen));
  auto r = Await(DialRestls(port, shared));
  EXPECT_FALSE(r);
  ASSERT_GT(seen->size(), 5u);
  auto ch = tlsengine::hello::ParseClientHello(std::span<const uint8_t>(*seen).subspan(5));
  ASSERT_TRUE(ch);
  // Chrome 106: GREASE then its fifteen suites, the old ALPS code point, and
  // our authenticator in a 32-byte session id.
  const std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                        0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  ASSERT_EQ(ch->cipher_suites.size(), 16u);
  EXPECT_TRUE(tlsengine::hello::IsGrease(ch->cipher_suites[0]));
  EXPECT_EQ(std::vector<uint16_t>(ch->cipher_suites.begin() + 1, ch->cipher_suites.end()), suites);
  EXPECT_TRUE(ch->Find(tlsengine::hello::kExtApplicationSettingsOld));
  ASSERT_EQ(ch->session_id.size(), 32u);
  auto auth = tlsengine::restls::Tls13Auth(cfg->TrafficKey, *ch);
  ASSERT_TRUE(auth);
  EXPECT_TRUE(std::equal(auth->begin(), auth->end(), ch->session_id.begin()));
}

// A server that never answers: the context ends the handshake with its
// own error.
TEST(RestlsEngine, HandshakeEndsWithItsContext) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::TcpListener> listener = std::move(*l);
  auto cfg = NewRestlsConfig("cover.test", "pw", "tls13", "", "");
  ASSERT_TRUE(cfg);
  auto shared = std::make_shared<const Config>(*cfg);
  auto held = std::make_shared<net::ConnPtr>();
  async::Spawn(ex, [](std::shared_ptr<net::TcpListener> l, std::shared_ptr<net::ConnPtr> keep) -> Task<void> {
    auto c = co_await l->Accept();
    if (c) *keep = *c;  // accepted and never answered
  }(listener, held));
  auto r =
      Await([](uint16_t port, std::shared_ptr<const Config> cfg) -> Task<Result<std::shared_ptr<Restls>>> {
        auto raw = co_await rt::DialAddr("127.0.0.1:" + std::to_string(port));
        if (!raw) co_return Fail(raw.error());
        auto [ctx, cancel] = async::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
        auto hs = NewRestls(ctx, *raw, cfg);
        auto out = co_await std::move(hs);
        cancel();
        (*raw)->Close();
        co_return out;
      }(listener->Addr().port(), shared));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::ContextDeadline())) << r.error().Text();
  if (*held) (*held)->Close();
}

TEST(RestlsEngine, HandshakeThroughOurServerAndWrapperWalk) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("openssl");
  auto site = rt::Site::Start(false);
  ASSERT_TRUE(site);
  // The engine's pool trusts the test CA, as a user's custom CA.
  ASSERT_TRUE(ca::AddCertificate(fx::ReadFile(site->CAFile())));
  auto scfg = tlsengine::restls::NewServerConfig(site->Addr(), "pw", "", 0, 0, rt::DialAddr);
  ASSERT_TRUE(scfg);
  auto server = rt::EchoServer::Start(zarvo::testing::TestRuntime().ExecutorAt(0), *scfg);
  ASSERT_TRUE(server);
  auto cfg = NewRestlsConfig(rt::kSite, "pw", "tls13", "", "");
  ASSERT_TRUE(cfg);
  auto shared = std::make_shared<const Config>(*cfg);
  // One settings record serves several connections.
  for (int i = 0; i < 2; ++i) {
    auto r = Await(DialRestls(server->port, shared));
    ASSERT_TRUE(r) << r.error().Text();
    net::ConnPtr c = *r;
    EXPECT_TRUE(net::FindUpstream<net::TcpConn>(c.get()));
    auto echoed = Await([](net::ConnPtr c) -> Task<std::string> {
      const std::string msg = "ping";
      auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      if (!w) co_return "";
      std::vector<uint8_t> buf(64);
      auto n = co_await c->Read(buf);
      c->Close();
      if (!n) co_return "";
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }(c));
    EXPECT_EQ(echoed, "ping");
    EXPECT_TRUE(Await(server->Next()));
  }
}

}  // namespace
}  // namespace zarvo::restls
