// Our client and server through real carriers: nginx as the mirrored site
// with a TLS 1.3 server offering h2, a TLS 1.2 server with the explicit-nonce
// suite 0xC02B and one with CHACHA20-POLY1305 (no explicit nonce).
#include <fstream>

#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/tlsmirror/client.h"
#include "engine/transport/tlsmirror/control.h"
#include "engine/transport/tlsmirror/server.h"
#include "engine/transport/tlsmirror/tests/site.h"
#include "engine/transport/tlsmirror/tests/testutil.h"
#include "tests/support/shell.h"

namespace zarvo::tlsmirror {
namespace {

using namespace testutil;
using testutil::kSite;
using testutil::Site;
using zarvo::testing::Await;

// Our mirror server: each accepted connection is mirrored to target; a
// hidden connection is echoed.
class MirrorServer {
 public:
  static std::shared_ptr<MirrorServer> Start(net::Executor ex, uint16_t target, Config cfg) {
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return nullptr;
    auto s = std::shared_ptr<MirrorServer>(new MirrorServer());
    s->listener_ = std::move(*l);
    s->port = s->listener_->Addr().port();
    s->target_ = target;
    s->cfg_ = std::move(cfg);
    async::Spawn(ex, AcceptLoop(s));
    return s;
  }
  ~MirrorServer() { listener_->Close(); }
  uint16_t port = 0;
  std::shared_ptr<EnrollmentRegistry> registry = std::make_shared<EnrollmentRegistry>();

 private:
  MirrorServer() = default;
  static Task<void> AcceptLoop(std::shared_ptr<MirrorServer> s) {
    for (;;) {
      auto c = co_await s->listener_->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Serve(s, *c));
    }
  }
  static Task<void> Serve(std::shared_ptr<MirrorServer> s, net::ConnPtr c) {
    auto m = co_await net::DialTcp({netip::Addr::V4Loopback(), s->target_});
    if (!m) {
      c->Close();
      co_return;
    }
    const auto bg = Context::Background();
    net::ConnPtr mirrored = *m;
    auto h = co_await ServeConnReady(bg, c, mirrored, s->cfg_, s->registry);
    if (!h) co_return;
    std::shared_ptr<HiddenConn> inner = *h;
    std::vector<uint8_t> buf(20000);
    for (;;) {
      auto n = co_await inner->Read(buf);
      if (!n) break;
      auto w = co_await inner->Write(net::ConstBytes(buf).first(*n));
      if (!w) break;
    }
    inner->Close();
  }
  std::unique_ptr<net::TcpListener> listener_;
  uint16_t target_ = 0;
  Config cfg_;
};

std::shared_ptr<const TrafficGenerator> TwoSteps() {
  auto g = std::make_shared<TrafficGenerator>();
  TrafficStep first;
  first.Host = kSite;
  first.Path = "/";
  first.ConnectionReady = true;
  first.Headers = {{"user-agent", "mirror-test", {}}};
  TrafficStep second = first;
  second.ConnectionReady = false;
  second.WaitTime.BaseNanoseconds = 200'000'000;
  second.NextStep = {{1, 1}};
  g->Steps = {first, second};
  return g;
}

TEST(MirrorEndToEnd, OursThroughNginxCarriers) {
  auto site = Site::Start();
  ASSERT_TRUE(site) << "nginx did not start";
  // OpenSSL (nginx, and our standard client) draws the explicit nonce of
  // its first encrypted record at random, so a carrier whose suite is
  // listed as explicit-nonce falls back to plain copying after the
  // ChangeCipherSpec and never becomes ready; unlisted, the same suite
  // carries hidden records (they then have no explicit nonce).
  // Without a generator only a TLS 1.3 handshake leaves the carrier ready;
  // on TLS 1.2 Dial says so instead of handing out a connection whose
  // writes never leave.
  const std::string idle =
      "tlsmirror: a TLS 1.2 carrier cannot carry hidden records without an embedded traffic generator";
  struct Case {
    const char* name;
    int site;
    bool padding, watermark, listExplicit, carries, generator = true;
    std::string dialError = "";
  } cases[] = {
      {"TLS 1.3 with h2", 0, false, true, true, true},
      {"TLS 1.2 AES-GCM unlisted", 1, true, true, false, true},
      {"TLS 1.2 AES-GCM listed", 1, false, false, true, false},
      {"TLS 1.2 CHACHA20", 2, false, false, true, true},
      {"TLS 1.3 without a generator", 0, false, true, false, true, false},
      {"TLS 1.2 AES-GCM without a generator", 1, false, false, false, false, false, idle},
      {"TLS 1.2 CHACHA20 without a generator", 2, false, false, false, false, false, idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.PrimaryKey = text::StdEncoding.EncodeToString(TestKey());
    if (c.listExplicit) cfg.ExplicitNonceCipherSuites = {0xC02B};
    cfg.TransportLayerPadding.Enabled = c.padding;
    cfg.SequenceWatermarkingEnabled = c.watermark;
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
    auto server = MirrorServer::Start(ex, site->ports[c.site], cfg);
    ASSERT_TRUE(server);
    Await([](uint16_t port, Config cfg, Case c) -> async::Task<void> {
      const bool carries = c.carries;
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      CO_ASSERT_OK(tcp);
      ClientConfig cc;
      cc.Config = cfg;
      if (c.generator) cc.Config.EmbeddedTrafficGenerator = TwoSteps();
      cc.ServerName = kSite;
      cc.SkipCertVerify = true;
      cc.ALPN = {"h2", "http/1.1"};
      const auto bg = Context::Background();
      net::ConnPtr raw = *tcp;
      auto h = co_await Dial(bg, raw, cc);
      if (!c.dialError.empty()) {
        CO_ASSERT_FALSE(h);
        EXPECT_EQ(h.error().Text(), c.dialError);
        co_return;
      }
      CO_ASSERT_OK(h);
      std::shared_ptr<HiddenConn> conn = *h;
      // The generator's first step (or a TLS 1.3 handshake) went both ways
      // before Dial returned.
      EXPECT_EQ(conn->mirror()->C2SReady().Fired(), carries);
      if (!carries) {
        conn->Close();
        co_return;
      }
      Buf msg(50000);
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 13);
      CO_ASSERT_OK(co_await conn->Write(msg));
      Buf back = co_await ReadN(conn, msg.size());
      EXPECT_EQ(back, msg);
      conn->Close();
    }(server->port, cfg, c));
  }
}

// Plain TLS clients of the mirror server (curl over h2 and HTTP/1.1,
// openssl s_client) get the mirrored site's own answers and certificate.
TEST(MirrorEndToEnd, PlainClientsSeeTheSite) {
  auto site = Site::Start();
  ASSERT_TRUE(site) << "nginx did not start";
  Config cfg;
  cfg.PrimaryKey = text::StdEncoding.EncodeToString(TestKey());
  auto server = MirrorServer::Start(zarvo::testing::TestRuntime().ExecutorAt(0), site->ports[0], cfg);
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port);
  const std::string url = " --resolve cover.test:" + port + ":127.0.0.1 https://cover.test:" + port + "/";
  for (const char* proto : {"--http2", "--http1.1"}) {
    EXPECT_EQ(zarvo::testing::ShellOutput(std::string("curl -sk --max-time 20 ") + proto + url),
              "the mirrored site\n")
        << proto;
  }
  const std::string cert =
      zarvo::testing::ShellOutput("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                                  " -servername cover.test 2>/dev/null");
  EXPECT_NE(cert.find("CN = cover.test"), std::string::npos) << cert;
}

// A control connection served in memory against registry; the address
// asked for is kept.
Task<Result<net::ConnPtr>> ServeInMemory(std::shared_ptr<EnrollmentRegistry> registry, std::string key);

Dialer ControlDialer(std::shared_ptr<EnrollmentRegistry> registry, std::string key,
                     std::shared_ptr<std::string> asked) {
  return [registry, key, asked](Context, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
    *asked = address;
    return ServeInMemory(registry, key);
  };
}

Task<Result<net::ConnPtr>> ServeInMemory(std::shared_ptr<EnrollmentRegistry> registry, std::string key) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [a, b] = net::deadline::Pipe(ex);
  async::Spawn(ex, [](net::ConnPtr c, std::string k, std::shared_ptr<EnrollmentRegistry> r) -> Task<void> {
    const auto bg = Context::Background();
    co_await ServeEnrollmentControlConnection(bg, c, k, r);
  }(b, key, registry));
  co_return net::ConnPtr(a);
}

// Enrolment: the server's registry confirms the carrier; another server's
// (same key, other registry) does not.
TEST(MirrorEndToEnd, Enrolment) {
  auto site = Site::Start();
  ASSERT_TRUE(site) << "nginx did not start";
  Config cfg;
  cfg.PrimaryKey = text::StdEncoding.EncodeToString(TestKey());
  cfg.ConnectionEnrolment.emplace();
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto server = MirrorServer::Start(ex, site->ports[0], cfg);
  ASSERT_TRUE(server);
  for (bool same : {true, false}) {
    auto registry = same ? server->registry : std::make_shared<EnrollmentRegistry>();
    auto asked = std::make_shared<std::string>();
    Await([](uint16_t port, Config cfg, Dialer dialer, bool same) -> async::Task<void> {
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      CO_ASSERT_OK(tcp);
      ClientConfig cc;
      cc.Config = cfg;
      cc.ServerName = kSite;
      cc.SkipCertVerify = true;
      cc.EnrollmentDialer = dialer;
      const auto bg = Context::Background();
      net::ConnPtr raw = *tcp;
      auto h = co_await Dial(bg, raw, cc);
      if (same) {
        CO_ASSERT_OK(h);
        (*h)->Close();
      } else {
        CO_ASSERT_FALSE(h);
        EXPECT_EQ(h.error().Text(), "tlsmirror: connection enrollment failed");
      }
    }(server->port, cfg, ControlDialer(registry, cfg.PrimaryKey, asked), same));
    EXPECT_EQ(*asked, *ServerIdentifierHost(TestKey()) + ":80");
  }
}

}  // namespace
}  // namespace zarvo::tlsmirror
