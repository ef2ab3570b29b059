// record_size_limit: the Firefox presets offer it, so a server that answers
// with a small limit must get records no larger than that (gnutls-serv ends
// the connection with record_overflow otherwise), in TLS 1.3 (the limit
// counts the content type byte) and in TLS 1.2; the engine's own server
// answers the extension and honours the client's limit in turn.
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/record.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/peers.h"

namespace zarvo::tlsengine {
namespace {

using zarvo::testing::TempDir;

constexpr size_t kWrite = 20 * 1024;

// The protected records seen in one direction (header included).
struct RecordSizes {
  std::mutex mu;
  std::vector<size_t> wrote, read;

  RecordObserverFn Observer() {
    return [this](RecordDirection d, std::span<const uint8_t> rec) {
      if (rec[0] != kApplicationData) return;
      std::lock_guard lk(mu);
      (d == RecordDirection::Write ? wrote : read).push_back(rec.size() - kRecordHeaderSize);
    };
  }
  static size_t Max(const std::vector<size_t>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
};

// Record expansion of the suites here: an explicit nonce and a 16-byte tag
// at most (TLS 1.3: the tag, the type byte counts in the limit).
constexpr size_t kMaxExpansion = 8 + 16;

TEST(RecordSizeLimit, FirefoxAgainstGnutlsWithA512ByteLimit) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ZARVO_REQUIRE_PROGRAM("gnutls-serv");
  TempDir dir;
  ASSERT_TRUE(
      fixtures::MakeTestPki(dir.path(), "Limit-Test-CA", {{"rsa", fixtures::kKeyRsa, "server.test"}}));
  auto ca = fixtures::ReadPemAsDer(dir.File("ca.pem"));
  async::Runtime rt(1);
  const std::string data = fixtures::EchoLines(kWrite);
  struct Case {
    const char* priority;
    uint16_t version;
  };
  const Case cases[] = {{"NORMAL:-VERS-ALL:+VERS-TLS1.3", hello::kVersionTLS13},
                        {"NORMAL:-VERS-ALL:+VERS-TLS1.2", hello::kVersionTLS12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    uint16_t port = 0;
    auto server =
        fixtures::StartGnutlsServer(dir, "rsa", {"-a", "--recordsize=512", "--priority", c.priority}, port);
    ASSERT_TRUE(server) << "gnutls-serv did not start; see the logs in " << dir.path();
    for (const char* version : {"148", "120"}) {
      SCOPED_TRACE(version);
      RecordSizes sizes;
      Config cfg;
      cfg.server_name = "server.test";
      cfg.hello_id = {"Firefox", version};
      cfg.verify_peer = fixtures::VerifierFor(ca);
      cfg.record_observer = sizes.Observer();
      auto o = fixtures::RunOn(rt.NextExecutor(), fixtures::Echo(port, cfg, data, data.size()));
      ASSERT_TRUE(o.result) << o.result.error().Text();
      EXPECT_EQ(o.state.version, c.version);
      EXPECT_TRUE(o.received == data) << "the echo differs";
      std::lock_guard lk(sizes.mu);
      EXPECT_LE(RecordSizes::Max(sizes.wrote), 512 + kMaxExpansion);
      EXPECT_GE(sizes.wrote.size(), kWrite / 512);
    }
  }
}

net::Task<void> ServeEcho(std::shared_ptr<net::TcpListener> l, ServerConfig cfg) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = TlsConn::Server(*c, std::move(cfg));
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    auto w = co_await s->Write({buf.data(), *n});
    if (!w) break;
  }
  s->Close();
}

// The engine's server for one echoed connection on a loopback port it
// holds from the start.
std::shared_ptr<net::TcpListener> StartEchoServer(const net::Executor& ex, uint16_t limit) {
  static const auto cert = fixtures::MakeSelfSigned("P-256", "server.test");
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!l) return nullptr;
  std::shared_ptr<net::TcpListener> listener = std::move(*l);
  ServerConfig cfg;
  cfg.certificates = {cert.ServerCert()};
  cfg.record_size_limit = limit;
  async::Spawn(ex, ServeEcho(listener, std::move(cfg)));
  return listener;
}

Config LimitClient(hello::HelloID id, RecordSizes& sizes) {
  Config cfg;
  cfg.server_name = "server.test";
  cfg.hello_id = std::move(id);
  cfg.insecure_skip_verify = true;
  cfg.record_observer = sizes.Observer();
  return cfg;
}

// The engine on both ends: each side's records stay within what the other
// side announced, the handshake's protected records included; without an
// offer from the client nothing is limited.
TEST(RecordSizeLimit, EngineServerAndClient) {
  async::Runtime rt(1);
  const std::string data = fixtures::EchoLines(kWrite);
  struct Case {
    const char* name;
    hello::HelloID id;
    uint16_t client_limit;       // the hello's value (0: as the preset has it)
    uint16_t server_limit;       // ServerConfig::record_size_limit
    size_t max_wrote, max_read;  // most plaintext bytes per record each way
  };
  const Case cases[] = {
      {"server limit 512", {"Firefox", "148"}, 0, 512, 512, 16385},
      {"client limit 256", {"Firefox", "120"}, 256, 0, 16385, 256},
      {"both limited", {"Firefox", "148"}, 300, 1000, 1000, 300},
      {"the smallest limit", {"Firefox", "148"}, 64, 64, 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = rt.NextExecutor();
    auto listener = StartEchoServer(ex, c.server_limit);
    ASSERT_TRUE(listener);
    RecordSizes sizes;
    auto cfg = LimitClient(c.id, sizes);
    uint16_t limit = c.client_limit;
    auto o = fixtures::RunOn(
        ex, fixtures::Echo(listener->Addr().port(), cfg, data, data.size(), [limit](TlsConn& conn) {
          if (!limit) return;
          auto* ext = conn.HandshakeHello().hello.Find(hello::kExtRecordSizeLimit);
          ext->data = {static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(limit)};
        }));
    listener->Close();
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_TRUE(o.received == data) << "the echo differs";
    std::lock_guard lk(sizes.mu);
    // TLS 1.3 records: inner plaintext (content and type) plus the tag.
    EXPECT_LE(RecordSizes::Max(sizes.wrote), c.max_wrote + 16);
    EXPECT_LE(RecordSizes::Max(sizes.read), c.max_read + 16);
    // The limit is a bound, not the only size: a smaller one shows.
    if (c.max_wrote < 16385) {
      EXPECT_EQ(RecordSizes::Max(sizes.wrote), c.max_wrote + 16);
    }
    if (c.max_read < 16385) {
      EXPECT_EQ(RecordSizes::Max(sizes.read), c.max_read + 16);
    }
  }
}

// A client that does not offer the extension (Chrome) is not limited, and
// the server sends none: full records both ways.
TEST(RecordSizeLimit, NoOfferNoLimit) {
  async::Runtime rt(1);
  const std::string data(kWrite, 'z');
  auto ex = rt.NextExecutor();
  auto listener = StartEchoServer(ex, 512);
  ASSERT_TRUE(listener);
  RecordSizes sizes;
  auto cfg = LimitClient({"Chrome", "133"}, sizes);
  auto o = fixtures::RunOn(ex, fixtures::Echo(listener->Addr().port(), cfg, data, data.size()));
  listener->Close();
  ASSERT_TRUE(o.result) << o.result.error().Text();
  std::lock_guard lk(sizes.mu);
  EXPECT_EQ(RecordSizes::Max(sizes.wrote), 16384 + 1 + 16);
}

TEST(RecordSizeLimit, Values) {
  RecordSizeLimit l;
  EXPECT_FALSE(l.Negotiated());
  EXPECT_EQ(l.SendFragment(), 16384u);
  EXPECT_EQ(l.ReceiveLimit(), 16385u);
  l.own = 16385;
  EXPECT_EQ(l.SendFragment(), 16384u);  // the peer did not answer
  l.peer = 512;
  EXPECT_EQ(l.SendFragment(), 511u);  // TLS 1.3: the type byte counts
  EXPECT_EQ(l.ReceiveLimit(), 16385u);
  l.tls13 = false;
  EXPECT_EQ(l.SendFragment(), 512u);
  EXPECT_EQ(l.ReceiveLimit(), 16384u);  // TLS 1.2 records hold 2^14 at most
  l.peer = 30000;
  EXPECT_EQ(l.SendFragment(), 16384u);

  const uint8_t ok[] = {0x00, 0x40}, small[] = {0x00, 0x3f}, odd[] = {0x01};
  EXPECT_EQ(ParseRecordSizeLimit(ok).value_or(0), 64);
  ASSERT_FALSE(ParseRecordSizeLimit(small));
  EXPECT_EQ(AlertFor(ParseRecordSizeLimit(small).error()), kAlertIllegalParameter);
  ASSERT_FALSE(ParseRecordSizeLimit(odd));
  EXPECT_EQ(AlertFor(ParseRecordSizeLimit(odd).error()), kAlertDecodeError);
}

}  // namespace
}  // namespace zarvo::tlsengine
