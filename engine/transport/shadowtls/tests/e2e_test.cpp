// Our client and server on loopback with nginx as the cover site.
#include <gtest/gtest.h>

#include "engine/transport/shadowtls/records.h"
#include "engine/transport/shadowtls/tests/fixture.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::shadowtls {
namespace {

using testutil::Cover;
using testutil::EchoServer;
using testutil::RecordingDialer;
using zarvo::testing::RunOn;

class ShadowTLSLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    cover_ = Cover::Start().release();
  }
  static void TearDownTestSuite() {
    delete cover_;
    cover_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_NE(cover_, nullptr) << "nginx did not start";
  }

  std::shared_ptr<EchoServer> StartServer(int version, bool tls13, bool strict = false, int wildcard = 0,
                                          RecordingDialer* rec = nullptr) {
    RecordingDialer d{cover_->Addr(tls13)};
    if (rec) *rec = d;
    HandshakeConfig h{cover_->Addr(tls13), d.Func()};
    auto cfg = NewServerConfig(version, "v2-secret", {{"bob", "bob-secret"}, {"alice", "alice-secret"}}, h,
                               {}, strict, wildcard);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    if (!cfg) return nullptr;
    return EchoServer::Start(ex_, *cfg);
  }

  static ShadowTLSOption Option(int version, std::string password, std::string fp = "") {
    ShadowTLSOption o;
    o.Password = std::move(password);
    o.Host = testutil::kCoverHost;
    o.Version = version;
    o.SkipCertVerify = true;
    o.ClientFingerprint = std::move(fp);
    o.ALPN = {"h2", "http/1.1"};
    return o;
  }

  // Dials the server, runs the client and echoes `size` bytes through it.
  static Task<Result<void>> EchoThrough(uint16_t port, ShadowTLSOption o, size_t size) {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return Fail(tcp.error());
    net::ConnPtr raw = *tcp;
    Context bg = Context::Background();
    auto c = co_await NewShadowTLS(bg, raw, o);
    if (!c) {
      raw->Close();
      co_return Fail(c.error());
    }
    net::ConnPtr conn = *c;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    auto w = co_await conn->Write(data);
    if (!w) co_return Fail(w.error());
    std::vector<uint8_t> got(size);
    auto r = co_await net::ReadFull(conn, got);
    conn->Close();
    if (!r) co_return Fail(r.error());
    if (got != data) co_return Fail(Error("echo differs"));
    co_return Result<void>{};
  }

  // A plain TLS client (the engine's default hello) fetching "/" through
  // the server: what a prober sees.
  static Task<Result<std::string>> Probe(uint16_t port, std::string sni, int requests = 1) {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return Fail(tcp.error());
    tlsengine::Config cfg;
    cfg.server_name = sni;
    cfg.verify_peer = [](const std::vector<tlsengine::Der>&,
                         const std::string&) -> Result<tlsengine::VerifiedChains> {
      return tlsengine::VerifiedChains{};
    };
    auto tls = tlsengine::TlsConn::Client(*tcp, std::move(cfg));
    // One record per request; the last one asks nginx to close.
    for (int i = 1; i <= requests; ++i) {
      std::string req = std::string("GET / HTTP/1.1\r\nHost: cover.test\r\n") +
                        (i == requests ? "Connection: close\r\n" : "") + "\r\n";
      auto w = co_await tls->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
      if (!w) co_return Fail(w.error());
    }
    std::string reply;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await tls->Read(buf);
      if (!n) break;
      reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    tls->Close();
    co_return reply;
  }

  static inline Cover* cover_ = nullptr;
  net::Executor ex_ = zarvo::testing::TestRuntime().NextExecutor();
};

// Every version against the cover sites it can run with, with and without
// a browser hello: 40000 bytes echo through, and version 3 names its user.
TEST_F(ShadowTLSLoopback, EchoThroughEveryVersion) {
  struct Case {
    int version;
    bool tls13;
    std::string fp;
    std::string password;
    std::string user;  // empty: none reported
  };
  for (const Case& c : std::vector<Case>{
           {1, false, "", "", ""},
           {1, false, "chrome", "", ""},  // a preset is ignored: TLS 1.2 stays
           {2, false, "", "v2-secret", ""},
           {2, false, "chrome", "v2-secret", ""},
           {3, true, "", "alice-secret", "alice"},
           {3, true, "chrome", "bob-secret", "bob"},
           {3, true, "firefox", "alice-secret", "alice"},
           {3, false, "", "bob-secret", "bob"},
       }) {
    SCOPED_TRACE(::testing::Message() << "v" << c.version << " tls13=" << c.tls13 << " fp=" << c.fp);
    auto s = StartServer(c.version, c.tls13);
    ASSERT_NE(s, nullptr);
    auto r = RunOn(ex_, EchoThrough(s->port, Option(c.version, c.password, c.fp), 40000));
    EXPECT_TRUE(r) << r.error().Text();
    auto o = RunOn(ex_, s->Next());
    EXPECT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.hasUser, !c.user.empty());
    EXPECT_EQ(o.user, c.user);
  }
}

// Probers see the cover site: a plain TLS client gets nginx's page through
// a version 2 or 3 server, with or without a server name, and the server
// hands out no connection. Version 3 reports the relay; a version 2 prober
// that sent fewer than three records was still being matched when its
// stream ended.
TEST_F(ShadowTLSLoopback, ProbersSeeTheCoverSite) {
  struct Case {
    int version;
    bool tls13;
    std::string sni;
    std::string error;
    int requests = 1;
  };
  const std::string relayed = "shadow-tls: connection relayed to fallback";
  for (const Case& c : std::vector<Case>{{2, false, "cover.test", "EOF"},
                                         {2, false, "cover.test", relayed, 3},
                                         {2, true, "cover.test", "EOF"},
                                         {3, true, "cover.test", relayed},
                                         {3, false, "cover.test", relayed},
                                         {3, true, "", relayed}}) {
    SCOPED_TRACE(::testing::Message() << "v" << c.version << " tls13=" << c.tls13 << " sni=" << c.sni);
    auto s = StartServer(c.version, c.tls13);
    ASSERT_NE(s, nullptr);
    auto reply = RunOn(ex_, Probe(s->port, c.sni, c.requests));
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
    EXPECT_TRUE(reply->ends_with(testutil::kCoverBody)) << *reply;
    auto o = RunOn(ex_, s->Next());
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), c.error);
  }
}

// Version 3 failures seen from the client: a wrong password meets the
// cover server's own records (the tag check fails inside the handshake); a
// strict client refuses a TLS 1.2 cover site, and a strict server relays
// such a client raw.
TEST_F(ShadowTLSLoopback, Version3Refusals) {
  {
    auto s = StartServer(3, true);
    auto r = RunOn(ex_, EchoThrough(s->port, Option(3, "wrong"), 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "shadow-tls v3: HMAC mismatch, possible data corruption");
  }
  {
    auto s = StartServer(3, false);
    auto run = [](uint16_t port) -> Task<Result<net::ConnPtr>> {
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!tcp) co_return Fail(tcp.error());
      auto cfg = std::make_shared<ssl::Config>();
      cfg->ServerName = testutil::kCoverHost;
      cfg->InsecureSkipVerify = true;
      auto client = Client::New(3, "bob-secret", true, UTLSHandshakeFunc(cfg, 3, ""));
      if (!client) co_return Fail(client.error());
      net::ConnPtr raw = *tcp;
      Context bg = Context::Background();
      auto r = co_await client->DialContextConn(bg, raw);
      raw->Close();
      co_return r;
    };
    auto r = RunOn(ex_, run(s->port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "shadow-tls: TLS 1.3 is not supported");
  }
  {
    auto s = StartServer(3, false, /*strict=*/true);
    auto r = RunOn(ex_, EchoThrough(s->port, Option(3, "bob-secret"), 10));
    EXPECT_FALSE(r);
    auto o = RunOn(ex_, s->Next());
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), "shadow-tls: connection relayed to fallback");
  }
}

// Wildcard mode "all" dials what the hello names only for real DNS names;
// "localhost" and single labels take the default handshake server. Mode
// "authed" dials the name for a verified client only.
TEST_F(ShadowTLSLoopback, WildcardDialsOnlyDnsNames) {
  struct Case {
    int mode;
    std::string sni;
    bool client;  // a ShadowTLS client (else a prober)
    std::string dialled;
  };
  for (const Case& c : std::vector<Case>{
           {2, "cover.test", false, "cover.test:443"},
           {2, "localhost", false, "default"},
           {2, "intranet", false, "default"},
           {1, "cover.test", false, "default"},
           {1, "cover.test", true, "cover.test:443"},
       }) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " " << c.sni << " client=" << c.client);
    RecordingDialer rec;
    auto s = StartServer(3, true, false, c.mode, &rec);
    if (c.client) {
      auto o = Option(3, "alice-secret");
      o.Host = c.sni;
      auto r = RunOn(ex_, EchoThrough(s->port, o, 100));
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      auto reply = RunOn(ex_, Probe(s->port, c.sni));
      EXPECT_TRUE(reply);
    }
    (void)RunOn(ex_, s->Next());
    auto asked = rec.Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.dialled == "default" ? cover_->Addr(true) : c.dialled);
  }
}

}  // namespace
}  // namespace zarvo::shadowtls
