// Our client against our server with nginx as the real site, over TLS 1.3
// and a TLS 1.2-only site: data both ways, the fallbacks (wrong password,
// wrong version hint, a replayed hello) and probers that must see nginx.
#include <gtest/gtest.h>

#include "lib/tls/restls/tests/fixture.h"

namespace zarvo::tlsengine::restls {
namespace {

using namespace testutil;
using zarvo::testing::Await;

constexpr const char* kPassword = "restls-test-pw";
constexpr const char* kScript =
    "200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200";

class RestlsInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    site13_ = Site::Start(false).release();
    site12_ = Site::Start(true).release();
  }
  static void TearDownTestSuite() {
    delete site13_;
    delete site12_;
    site13_ = site12_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_NE(site13_, nullptr) << "nginx (TLS 1.3) did not start";
    ASSERT_NE(site12_, nullptr) << "nginx (TLS 1.2) did not start";
  }
  static const Site& SiteFor(bool tls12) { return tls12 ? *site12_ : *site13_; }

  static std::shared_ptr<EchoServer> StartServer(bool tls12, std::string script = kScript,
                                                 std::string password = kPassword) {
    auto cfg = NewServerConfig(SiteFor(tls12).Addr(), password, script, 0, 0, DialAddr);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return EchoServer::Start(zarvo::testing::TestRuntime().ExecutorAt(0), *cfg);
  }
  static Config ClientConfig(bool tls12, std::string hint, std::string password = kPassword,
                             std::string script = kScript) {
    auto c = NewConfig(kSite, password, hint, script, std::nullopt);
    EXPECT_TRUE(c) << c.error().Text();
    c->RootCAs = SiteFor(tls12).pool;
    return *c;
  }

  struct Echoed {
    Result<void> result;
    std::string back;
  };
  // Dials, hands shakes, writes data while reading as much back, closes.
  static Task<Echoed> Echo(uint16_t port, Config cfg, std::string data) {
    auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
    if (!raw) co_return Echoed{Fail(raw.error()), ""};
    auto hs = Client(Context::Background(), *raw, cfg);
    auto c = co_await std::move(hs);
    if (!c) {
      (*raw)->Close();
      co_return Echoed{Fail(c.error()), ""};
    }
    net::ConnPtr conn = *c;
    auto writer = [](net::ConnPtr conn, std::string data) -> Task<void> {
      // In pieces, so lines of the script and Response waits come into play.
      for (size_t off = 0; off < data.size(); off += 3000) {
        std::string piece = data.substr(off, 3000);
        auto w = co_await conn->Write(
            net::ConstBytes(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
        if (!w) co_return;
      }
    };
    async::Spawn(conn->GetExecutor(), writer(conn, data));
    std::string back;
    std::vector<uint8_t> buf(16384);
    while (back.size() < data.size()) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        conn->Close();
        co_return Echoed{Fail(n.error()), back};
      }
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto cw = co_await conn->CloseWrite();
    (void)cw;
    conn->Close();
    co_return Echoed{Result<void>{}, back};
  }

  static std::string Payload(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += fmt::format("line {} of the payload\n", i);
    s.resize(n);
    return s;
  }

  static inline Site* site13_ = nullptr;
  static inline Site* site12_ = nullptr;
};

struct Path {
  std::string name;
  bool tls12;
  std::string hint;
  std::string script;
  size_t bytes;
};

class RestlsPaths : public RestlsInterop, public ::testing::WithParamInterface<Path> {};

TEST_P(RestlsPaths, EchoesThroughTheRealSite) {
  const auto& p = GetParam();
  auto server = StartServer(p.tls12, p.script);
  ASSERT_TRUE(server);
  const std::string data = Payload(p.bytes);
  auto got = Await(Echo(server->port, ClientConfig(p.tls12, p.hint, kPassword, p.script), data));
  ASSERT_TRUE(got.result) << got.result.error().Text();
  EXPECT_EQ(got.back, data);
  auto outcome = Await(server->Next());
  EXPECT_TRUE(outcome) << outcome.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Sites, RestlsPaths,
                         ::testing::Values(Path{"tls13_reference_script", false, "tls13", kScript, 200000},
                                           Path{"tls13_no_script", false, "tls13", "", 100000},
                                           Path{"tls13_small_records_and_responses", false, "TLS13",
                                                "10~5<2,0<1,30<0,5~100<3", 20000},
                                           Path{"tls12_reference_script", true, "tls12", kScript, 200000},
                                           Path{"tls12_no_script", true, "tls12", "", 100000}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RestlsInterop, StrangersAreRelayedToTheRealSite) {
  struct Case {
    std::string name;
    bool siteTls12;
    std::string hint;
    std::string password;
    std::string err;
  };
  const std::string auth =
      "restls: server authentication failed: the peer answered as the real site (wrong password or version "
      "hint?)";
  const std::vector<Case> cases = {
      {"wrong password", false, "tls13", "not-the-password", auth},
      {"wrong password on TLS 1.2", true, "tls12", "not-the-password", auth},
      {"TLS 1.2 site under a TLS 1.3 hint", true, "tls13", kPassword, auth},
      {"TLS 1.3 site under a TLS 1.2 hint", false, "tls12", kPassword, auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.siteTls12);
    ASSERT_TRUE(server);
    auto got = Await(Echo(server->port, ClientConfig(c.siteTls12, c.hint, c.password), "hello"));
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().Text(), c.err);
    auto outcome = Await(server->Next());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().Text(), "restls: connection relayed to fallback");
  }
}

// openssl s_client and curl at our server see nginx: its certificate (for
// the test CA) and its page.
TEST_F(RestlsInterop, ProbersSeeTheRealSite) {
  ZARVO_REQUIRE_PROGRAM("curl");
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2 site" : "TLS 1.3 site");
    auto server = StartServer(tls12);
    ASSERT_TRUE(server);
    const std::string p = std::to_string(server->port);
    auto curl = ShellOut("curl -sS -m 20 --cacert " + SiteFor(tls12).CAFile() + " --resolve " +
                         std::string(kSite) + ":" + p + ":127.0.0.1 https://" + kSite + ":" + p + "/ 2>&1");
    EXPECT_EQ(curl, kSiteBody);
    auto s = ShellOut(
        "printf 'GET / HTTP/1.1\\r\\nHost: cover.test\\r\\nConnection: close\\r\\n\\r\\n' | "
        "timeout 20 openssl s_client -connect 127.0.0.1:" +
        p + " -servername cover.test -CAfile " + SiteFor(tls12).CAFile() +
        " -verify_return_error -ign_eof 2>&1");
    EXPECT_NE(s.find("Verify return code: 0 (ok)"), std::string::npos) << s;
    EXPECT_NE(s.find("CN = cover.test"), std::string::npos) << s;
    EXPECT_NE(s.find(kSiteBody), std::string::npos) << s;
    EXPECT_NE(s.find(tls12 ? "Protocol  : TLSv1.2" : "Protocol  : TLSv1.3"), std::string::npos) << s;
    for (int i = 0; i < 2; ++i) {
      auto outcome = Await(server->Next());
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().Text(), "restls: connection relayed to fallback");
    }
  }
}

}  // namespace
}  // namespace zarvo::tlsengine::restls
