// The REALITY client against the REALITY test server (reality_server.h),
// which passes every client that does not authenticate on to a real HTTP/2
// site (nghttpd) on loopback.
#include <thread>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/component/tls/reality.h"
#include "engine/component/tls/tests/reality_server.h"
#include "lib/crypto/x25519.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::tls {
namespace {

namespace asio = boost::asio;
namespace hello = tlsengine::hello;
using tlsengine::Hash;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSite = "camouflage.test";
using tlsengine::fixtures::ReadFile;
using tlsengine::fixtures::RunOn;

using testservers::kShortId;
using testservers::RealityServer;
using testservers::UnixNow;

// --- fixture ----------------------------------------------------------------

class RealityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("openssl")) return;
    dir_ = new TempDir();
    ASSERT_TRUE(tlsengine::fixtures::MakeTestPki(dir_->path(), "Site-CA",
                                                 {{"site", tlsengine::fixtures::kKeyP256, kSite}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("nghttpd");
    ZARVO_REQUIRE_PROGRAM("stdbuf");
    site_log_ = dir_->File("site-" + std::to_string(++run_) + ".log");
    site_port_ = zarvo::testing::FreeTcpPort();
    auto site = Peer::Start({"stdbuf", "-oL", "nghttpd", "-v", "-a", "127.0.0.1", "-d", dir_->path(),
                             std::to_string(site_port_), dir_->File("site.key"), dir_->File("site.pem")},
                            site_log_);
    ASSERT_TRUE(site && zarvo::testing::WaitForTcpPort(site_port_));
    site_ = std::make_unique<Peer>(std::move(*site));
    priv_ = crypto::X25519NewPrivateKey();
    server_ = std::make_unique<RealityServer>(rt_.NextExecutor(), priv_, site_port_);
    auto roots = std::make_shared<ssl::CertPool>();
    roots->AppendCertsFromPEM(ReadFile(dir_->File("ca.pem")));
    detail::SetRealityRootsForTesting(roots);
    detail::SetFallbackStayForTesting(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    server_.reset();
    detail::SetRealityRootsForTesting(nullptr);
  }

  RealityConfig Config() {
    RealityConfig c;
    c.PublicKey = crypto::X25519PublicKey(priv_);
    c.ShortID = kShortId;
    return c;
  }

  struct Outcome {
    Result<void> result;
    std::string echoed;
    // When GetRealityConn returned, taken on the connection's own thread.
    std::chrono::steady_clock::time_point returned{};
  };
  Outcome Dial(RealityConfig cfg, ClientHelloID id = {"Chrome", "133"}) {
    return RunOn(
        rt_.NextExecutor(), [](uint16_t port, RealityConfig cfg, ClientHelloID id) -> net::Task<Outcome> {
          Outcome o{Result<void>{}, {}, {}};
          auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
          if (!tcp) co_return Outcome{Fail(tcp.error()), {}, {}};
          auto bg = async::Context::Background();
          std::string site = kSite;
          auto conn = co_await GetRealityConn(bg, *tcp, site, cfg, id);
          o.returned = std::chrono::steady_clock::now();
          if (!conn) {
            o.result = Fail(conn.error());
            co_return o;
          }
          std::string line = "through reality\n";
          auto w = co_await (*conn)->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
          if (!w) co_return Outcome{Fail(w.error()), {}, {}};
          std::vector<uint8_t> buf(256);
          while (o.echoed.size() < line.size()) {
            auto n = co_await (*conn)->Read(buf);
            if (!n) break;
            o.echoed.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
          (*conn)->Close();
          co_return o;
        }(server_->port(), cfg, std::move(id)));
  }

  static inline TempDir* dir_ = nullptr;
  static inline int run_ = 0;
  std::string site_log_;
  uint16_t site_port_ = 0;
  std::unique_ptr<Peer> site_;
  crypto::X25519Key priv_{};
  std::unique_ptr<RealityServer> server_;
  async::Runtime rt_{1};
};

TEST_F(RealityTest, AuthenticatesAndCarriesData) {
  for (bool pq : {false, true}) {
    SCOPED_TRACE(pq ? "with X25519MLKEM768" : "without X25519MLKEM768");
    auto cfg = Config();
    cfg.SupportX25519MLKEM768 = pq;
    int64_t before = UnixNow();
    auto o = Dial(cfg);
    int64_t after = UnixNow();
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.echoed, "through reality\n");

    auto seen = server_->Last();
    ASSERT_TRUE(seen.authenticated);
    ASSERT_TRUE(seen.plaintext);
    // Layout: version 1.8.2, time (bits 32-39, then low 32 bits, big-endian), short id.
    const auto& p = *seen.plaintext;
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 8);
    EXPECT_EQ(p[2], 2);
    uint64_t t =
        uint64_t{p[3]} << 32 | uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | p[7];
    EXPECT_GE(t, static_cast<uint64_t>(before));
    EXPECT_LE(t, static_cast<uint64_t>(after));
    EXPECT_TRUE(std::equal(kShortId.begin(), kShortId.end(), p.begin() + 8));

    auto ch = hello::ParseClientHello(seen.raw_client_hello);
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->session_id.size(), 32u);
    EXPECT_TRUE(std::equal(ch->session_id.begin(), ch->session_id.end(), seen.raw_client_hello.begin() + 39));
    auto groups = ch->SupportedGroups().value_or(std::vector<uint16_t>{});
    bool offers_pq = std::find(groups.begin(), groups.end(), hello::kX25519MLKEM768) != groups.end();
    bool shares_pq = false;
    for (auto& s : ch->KeyShares().value_or(std::vector<hello::KeyShareEntry>{}))
      shares_pq |= s.group == hello::kX25519MLKEM768;
    EXPECT_EQ(offers_pq, pq);
    EXPECT_EQ(shares_pq, pq);
    // The server took the hybrid group when offered; the token was keyed
    // from the classic X25519 share all the same.
    EXPECT_EQ(seen.group, pq ? hello::kX25519MLKEM768 : hello::kX25519);
  }
}

TEST_F(RealityTest, UnprovenServerGetsABrowserVisit) {
  struct Case {
    const char* name;
    std::function<void(RealityConfig&)> spoil;
  };
  for (const Case& c : {Case{"wrong public key", [](RealityConfig& r) { r.PublicKey[0] ^= 1; }},
                        Case{"wrong short id", [](RealityConfig& r) { r.ShortID[7] ^= 1; }}}) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    c.spoil(cfg);
    auto o = Dial(cfg);
    auto returned = o.returned;
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), "REALITY authentication failed");

    // The visit closes the connection after its stay.
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return server_->Last().client_closed.has_value(); }));
    auto seen = server_->Last();
    EXPECT_FALSE(seen.authenticated);
    ASSERT_TRUE(seen.client_closed);
    ASSERT_TRUE(seen.site_answered);
    EXPECT_GE(*seen.client_closed - returned, std::chrono::milliseconds(300));
  }
  // The site saw two HTTP/2 GETs shaped like a browser's.
  site_->Stop();
  std::string log = ReadFile(site_log_);
  auto count = [&](std::string_view needle) {
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(") user-agent: Chrome\n"), 2) << log;
  EXPECT_EQ(count(") :method: GET\n"), 2);
  EXPECT_EQ(count(std::string(") :authority: ") + kSite + "\n"), 2);
  int cookies = 0;
  std::string_view prefix = ") cookie: padding=";
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    ++cookies;
    size_t start = at + prefix.size(), end = log.find('\n', start);
    std::string value = log.substr(start, end - start);
    EXPECT_EQ(value.find_first_not_of('0'), std::string::npos) << value;
    EXPECT_GE(value.size(), 30u);
    EXPECT_LE(value.size(), 61u);
  }
  EXPECT_EQ(cookies, 2);
}

TEST_F(RealityTest, UntrustedSiteFailsTheHandshakeWithoutAVisit) {
  detail::SetRealityRootsForTesting(std::make_shared<ssl::CertPool>());
  auto cfg = Config();
  cfg.ShortID[0] ^= 1;
  auto o = Dial(cfg);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().Text(), "REALITY authentication failed");
  EXPECT_NE(o.result.error().Text().find("certificate signed by unknown authority"), std::string::npos)
      << o.result.error().Text();
  site_->Stop();
  EXPECT_EQ(ReadFile(site_log_).find("user-agent"), std::string::npos);
}

TEST(RealityKeys, ChoosesTheX25519Key) {
  auto key = [](uint16_t group, uint8_t tag) {
    hello::KeyShareKey k;
    k.group = group;
    k.private_key.assign(32, tag);
    if (group == hello::kX25519MLKEM768) k.mlkem_private.assign(64, 0);
    return k;
  };
  std::vector<hello::KeyShareKey> classic = {key(hello::kX25519MLKEM768, 1), key(hello::kX25519, 2)};
  auto r = detail::RealityECDHEKey(classic);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)[0], 2);

  std::vector<hello::KeyShareKey> hybrid_only = {key(hello::kX25519MLKEM768, 1)};
  r = detail::RealityECDHEKey(hybrid_only);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)[0], 1);

  std::vector<hello::KeyShareKey> p256_first = {key(hello::kSecp256r1, 3), key(hello::kX25519, 2)};
  EXPECT_FALSE(detail::RealityECDHEKey(p256_first));

  r = detail::RealityECDHEKey({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
}

TEST(RealitySessionId, PlaintextLayout) {
  auto p = detail::RealitySessionIdPlaintext(0x01'2345'6789, kShortId);
  std::array<uint8_t, 16> want = {1,    8,    2,    0x01, 0x23, 0x45, 0x67, 0x89,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(p, want);
  // One second later only the time's low bytes change.
  auto q = detail::RealitySessionIdPlaintext(0x01'2345'678a, kShortId);
  for (size_t i = 0; i < 16; ++i) {
    if (i < 4 || i > 7) {
      EXPECT_EQ(p[i], q[i]) << i;
    }
  }
  EXPECT_NE(p, q);
}

}  // namespace
}  // namespace zarvo::tls
