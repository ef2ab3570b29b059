// Packets (TTL and hop limit, the IPv4 checksum over options, the checks on
// what is received), the HTTP/2 capsule stream (skipping without holding,
// the DATAGRAM bound), the route advertisement, the client certificate and
// the pinned key, the login message; then the tunnel against the test
// server on loopback: HTTP/3 and HTTP/2 CONNECT-IP (the request, the routes,
// an echo answered through the server's stack), the refusals and their
// texts, and the layer-4 client's CONNECT to a TCP echo.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/text/format.h"
#include "engine/component/tls/uclient.h"
#include "engine/transport/masque/masque.h"
#include "lib/quic/io/io.h"
#include "lib/tls/ssl/conn.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/masque/server.h"
#include "tests/support/wait.h"

namespace zarvo::masque {
namespace {

using zarvo::testing::Await;

uint16_t Checksum(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i < h.size(); i += 2) sum += uint32_t(h[i]) << 8 | (i + 1 < h.size() ? h[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 header of ihl words (options zero-filled), then payload bytes.
std::vector<uint8_t> IPv4(uint8_t ttl, uint8_t ihl = 5, size_t payload = 0, uint8_t proto = 17) {
  std::vector<uint8_t> p(ihl * 4u + payload, 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = ttl;
  p[9] = proto;
  const uint8_t src[] = {10, 0, 0, 2}, dst[] = {127, 0, 0, 1};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  if (ihl > 5) p[20] = 0x01;  // a NOP option, so the options count
  const uint16_t c = Checksum(std::span(p).first(ihl * 4u));
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  return p;
}

std::vector<uint8_t> IPv6(uint8_t hop, size_t size = 40) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x60;
  p[7] = hop;
  return p;
}

TEST(Packets, ComposeDatagram) {
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    std::string err;  // empty: sent
    int ttlAt = -1;   // where the decremented TTL / hop limit sits
    uint8_t want = 0;
  };
  auto shortV4 = IPv4(64);
  shortV4.resize(19);
  auto badIhl = IPv4(64, 15);
  badIhl.resize(40);  // the header claims 60 bytes
  std::vector<uint8_t> v5(20, 0);
  v5[0] = 0x50;
  const Case cases[] = {
      {"ipv4 ttl 64", IPv4(64, 5, 8), "", 8, 63},
      {"ipv4 with options", IPv4(2, 6, 8), "", 8, 1},
      {"ipv4 ttl 1", IPv4(1), "connect-ip: datagram TTL too small: 1"},
      {"ipv4 ttl 0", IPv4(0), "connect-ip: datagram TTL too small: 0"},
      {"ipv4 19 bytes", shortV4, "connect-ip: IPv4 packet too short"},
      {"ipv4 header past the end", badIhl, "connect-ip: IPv4 packet too short"},
      {"ipv6 hop 64", IPv6(64, 60), "", 7, 63},
      {"ipv6 hop 1", IPv6(1), "connect-ip: datagram Hop Limit too small: 1"},
      {"ipv6 39 bytes", IPv6(64, 39), "connect-ip: IPv6 packet too short"},
      {"version 5", v5, "connect-ip: unknown IP versions: 5"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    auto p = c.packet;
    auto r = composeDatagram(p);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
      EXPECT_EQ(p, c.packet) << c.name << ": a refused packet is left as it was";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    if (c.ttlAt < 0) continue;
    EXPECT_EQ(p[c.ttlAt], c.want) << c.name;
    if ((p[0] >> 4) == 4) {
      EXPECT_EQ(Checksum(std::span(p).first((p[0] & 0x0f) * 4u)), 0) << c.name;
    }
  }
}

TEST(Packets, ReceivedPayloadChecks) {
  std::vector<uint8_t> nibble5(40, 0);
  nibble5[0] = 0x55;
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, "connect-ip: empty packet"},
      {std::vector<uint8_t>(19, 0x45), "connect-ip: malformed datagram: too short"},
      {IPv6(64, 39), "connect-ip: malformed datagram: too short"},
      {nibble5, "connect-ip: unknown IP versions: 5"},
      {IPv4(64), ""},
      {IPv6(64), ""},
  };
  for (const auto& [p, want] : cases) {
    auto r = ValidatePacket(p);
    EXPECT_EQ(r ? std::string() : r.error().Text(), want);
  }
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST(Capsules, StreamYieldsDatagramsOnly) {
  // A type 2 capsule, then a DATAGRAM capsule, then an empty DATAGRAM.
  std::vector<uint8_t> wire = EncodeCapsule(2, Bytes({9, 9, 9}));
  auto d = EncodeCapsule(kCapsuleDatagram, Bytes({1, 2, 3, 4}));
  wire.insert(wire.end(), d.begin(), d.end());
  auto e = EncodeCapsule(kCapsuleDatagram, {});
  wire.insert(wire.end(), e.begin(), e.end());
  const std::vector<std::vector<uint8_t>> want{{1, 2, 3, 4}, {}};
  // Whole, and one byte at a time.
  for (size_t step : {wire.size(), size_t{1}}) {
    CapsuleStream cs;
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < wire.size(); i += step)
      ASSERT_TRUE(cs.Feed(std::span(wire).subspan(i, std::min(step, wire.size() - i)), got).has_value());
    EXPECT_EQ(got, want) << "step " << step;
  }
}

TEST(Capsules, HugeUnknownSkippedAndOversizedDatagramRefused) {
  // A capsule claiming 2^62 - 1 bytes: what arrives of it passes without
  // being kept.
  CapsuleStream cs;
  std::vector<std::vector<uint8_t>> got;
  const std::vector<uint8_t> head{0x40, 0x21, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ASSERT_TRUE(cs.Feed(head, got).has_value());
  const std::vector<uint8_t> chunk(1 << 20, 0xab);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(cs.Feed(chunk, got).has_value());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(cs.Held(), 0u);

  // 65,535 bytes is the largest packet; one byte more ends the stream.
  for (const auto& [size, ok] : {std::pair<size_t, bool>{65535, true}, {65536, false}}) {
    CapsuleStream s;
    std::vector<std::vector<uint8_t>> out;
    auto wire = EncodeCapsule(kCapsuleDatagram, std::vector<uint8_t>(size, 1));
    auto r = s.Feed(wire, out);
    EXPECT_EQ(r.has_value(), ok) << size;
    if (ok) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].size(), size);
    } else {
      EXPECT_EQ(r.error().Text(), "connect-ip: datagram capsule too large: 65536");
    }
  }
}

TEST(Capsules, RoutesCoverEverything) {
  std::vector<uint8_t> want{4, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 6};
  want.insert(want.end(), 16, 0);
  want.insert(want.end(), 16, 0xff);
  want.push_back(0);
  EXPECT_EQ(EncodeRouteAdvertisement(AllRoutes()), want);
}

// ---- TLS ----

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

TEST(Tls, ClientCertificateAndPinnedKey) {
  auto mine = masquetest::NewECKey();
  auto chain = GenerateCert(mine.key);
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  ASSERT_EQ(chain->size(), 1u);
  const unsigned char* p = (*chain)[0].data();
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>((*chain)[0].size())));
  ASSERT_TRUE(x);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), mine.key.get()), 1);
  EXPECT_EQ(X509_verify(x.get(), mine.key.get()), 1) << "signed with the same key";
  int days = -1, secs = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days * 86400 + secs, 24 * 3600);

  // The pin: every certificate shown must carry the key.
  auto other = masquetest::NewECKey();
  const auto good = masquetest::SelfSigned(mine, "a.test").Chain[0];
  const auto bad = masquetest::SelfSigned(other, "a.test").Chain[0];
  EXPECT_TRUE(VerifyPinnedKey({good}, mine.key).has_value());
  const std::string detail = "remote endpoint has a different public key than what we trust";
  for (const auto& shown : {std::vector<std::vector<uint8_t>>{bad}, {good, bad}, {bad, bad}}) {
    auto r = VerifyPinnedKey(shown, mine.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(detail), std::string::npos) << r.error().Text();
    size_t count = 0;
    for (const auto& c : shown) count += c == bad;
    EXPECT_EQ(r.error().Causes().empty() ? 1 : r.error().Causes().size(), count);
  }

  auto cfg = PrepareTlsConfig(mine.key, other.key, "svc.test", false);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->ServerName, "svc.test");
  EXPECT_EQ((*cfg)->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_TRUE((*cfg)->InsecureSkipVerify);
  EXPECT_TRUE((*cfg)->VerifyConnection);
  ASSERT_EQ((*cfg)->Certificates.size(), 1u);
  auto insecure = PrepareTlsConfig(mine.key, other.key, "svc.test", true);
  ASSERT_TRUE(insecure.has_value());
  EXPECT_FALSE((*insecure)->VerifyConnection);

  // Keys: EC only, the server's as ECDSA.
  EXPECT_TRUE(ParseECPrivateKey(mine.sec1).has_value());
  EXPECT_FALSE(ParseECPrivateKey(mine.pkix).has_value());
  EXPECT_TRUE(ParseECDSAPublicKey(mine.pkix).has_value());
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(ed, &der);
  std::vector<uint8_t> edPub(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(ed);
  auto notEc = ParseECDSAPublicKey(edPub);
  ASSERT_FALSE(notEc.has_value());
  EXPECT_EQ(notEc.error().Text(), "failed to assert public key as ECDSA");
}

TEST(Tls, LoginMessageForAccessDenied) {
  const std::string login =
      "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";
  const Error denied("CRYPTO_ERROR 0x131 (remote): tls: access denied");
  const struct {
    Error err;
    bool h3;
    std::string want;
  } cases[] = {
      {denied, true, login},
      {text::Errorf("connect-ip: failed to read response: %w", denied), true, login},
      {Error("CRYPTO_ERROR 0x131 (remote): tls: access denied!"), true,
       "failed to dial connect-ip: CRYPTO_ERROR 0x131 (remote): tls: access denied!"},
      {Error("timeout: no recent network activity"), true,
       "failed to dial connect-ip: timeout: no recent network activity"},
      {Error("remote error: tls: access denied"), false, login},
      {Error("connection refused"), false, "failed to dial connect-ip over HTTP/2: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(DialFailure(c.err, c.h3).Text(), c.want) << c.err.Text();
}

// ---- against the test server ----

net::Executor Ex() { return zarvo::testing::TestRuntime().ExecutorAt(0); }

// An ICMP echo request from 10.0.0.2 to 127.0.0.1 (the server's stack
// answers it itself).
std::vector<uint8_t> Echo(uint16_t id, uint16_t seq) {
  auto p = IPv4(64, 5, 8 + 4, 1);
  p[20] = 8;  // echo request
  p[24] = static_cast<uint8_t>(id >> 8);
  p[25] = static_cast<uint8_t>(id);
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  p[28] = 'p', p[29] = 'i', p[30] = 'n', p[31] = 'g';
  const uint16_t c = Checksum(std::span(p).subspan(20));
  p[22] = static_cast<uint8_t>(c >> 8);
  p[23] = static_cast<uint8_t>(c);
  return p;
}

ssl::ConfigPtr ClientTls(const masquetest::ECKey& pinned, bool insecure = false) {
  static const auto mine = masquetest::NewECKey();
  auto cfg = PrepareTlsConfig(mine.key, pinned.key, "masque.test", insecure);
  return cfg ? *cfg : nullptr;
}

async::Task<Result<QuicConnPtr>> DialServer(uint16_t port, ssl::ConfigPtr tls) {
  auto pc = net::UdpConn::Listen(Ex(), *netip::ParseAddrPort("127.0.0.1:0"));
  if (!pc) co_return Fail(pc.error());
  auto e = tls::detail::EngineConfig(*tls, {});
  e.alpn = tls->NextProtos;
  quic::ConnectionConfig qc;
  qc.enable_datagrams = true;
  auto d = quicio::Dial(*pc, netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port), std::move(e), qc);
  co_return co_await std::move(d);
}

// Sends an echo request through the tunnel and waits for its reply.
async::Task<void> EchoThrough(IpConnPtr conn, uint16_t seq) {
  auto req = Echo(0x1234, seq);
  auto w = conn->WritePacket(req);
  auto sent = co_await std::move(w);
  CO_ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_TRUE(sent->empty());
  for (;;) {
    auto r = conn->ReadPacket();
    auto got = co_await std::move(r);
    CO_ASSERT_TRUE(got.has_value()) << got.error().Text();
    const auto& p = *got;
    if (p.size() < 28 || p[9] != 1 || p[20] != 0) continue;
    EXPECT_EQ(p[26] << 8 | p[27], seq);
    EXPECT_EQ((std::vector<uint8_t>(p.begin() + 12, p.begin() + 16)), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ((std::vector<uint8_t>(p.end() - 4, p.end())), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    co_return;
  }
}

TEST(ConnectIP, OverHTTP3) {
  auto srv = masquetest::Server::Start(Ex(), {});
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  auto& s = **srv;
  zarvo::testing::LogCapture logs;
  std::optional<Tunnel> tunnel;
  Await([&]() -> async::Task<void> {
    auto d = DialServer(s.QuicPort(), ClientTls(s.Key()));
    auto qc = co_await std::move(d);
    CO_ASSERT_TRUE(qc.has_value()) << qc.error().Text();
    auto open = ConnectTunnel(async::Context::Background(), *qc, "https://masque.test/tunnel?x=1");
    auto t = co_await std::move(open);
    CO_ASSERT_TRUE(t.has_value()) << t.error().Text();
    tunnel = *t;
    auto echo = EchoThrough(t->conn, 1);
    co_await std::move(echo);
    // A TTL of 1 cannot go on: dropped with the debug line, the write still
    // succeeds.
    auto last = Echo(0x1234, 2);
    last[8] = 1;
    auto w = t->conn->WritePacket(last);
    auto sent = co_await std::move(w);
    CO_ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_TRUE(sent->empty());
  }());
  EXPECT_TRUE(logs.WaitFor(
      "dropping proxied packet (32 bytes) that can't be proxied: connect-ip: datagram TTL too small: 1"));
  ASSERT_TRUE(tunnel);
  // The routes went out on the request stream before the status was judged.
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return !s.Routes().empty(); }));
  ASSERT_EQ(s.Routes().size(), 1u);
  EXPECT_EQ(s.Routes()[0], EncodeRouteAdvertisement(AllRoutes()));
  (void)tunnel->conn->Close();
  tunnel->transport->Close();
  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].protocol, "cf-connect-ip");
  EXPECT_EQ(seen[0].scheme, "https");
  EXPECT_EQ(seen[0].authority, "masque.test");
  EXPECT_EQ(seen[0].path, "/tunnel?x=1");
  EXPECT_EQ(seen[0].Header("capsule-protocol"), "?1");
}

async::Task<Result<net::ConnPtr>> DialTls(uint16_t port, ssl::ConfigPtr tls, async::Context ctx) {
  auto dial = net::DialTcp(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port));
  auto raw = co_await std::move(dial);
  if (!raw) co_return Fail(raw.error());
  auto c = ssl::Client(*raw, tls);
  if (!c) co_return Fail(c.error());
  auto hs = (*c)->HandshakeContext(ctx);
  if (auto r = co_await std::move(hs); !r) co_return Fail(r.error());
  co_return net::ConnPtr(*c);
}

TEST(ConnectIP, OverHTTP2) {
  auto srv = masquetest::Server::Start(Ex(), {});
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  auto& s = **srv;
  auto tls = std::make_shared<ssl::Config>(*ClientTls(s.Key()));
  tls->NextProtos = {"h2"};
  const uint16_t port = s.TlsPort();
  auto rt = http::NewH2Transport([tls, port](async::Context ctx) { return DialTls(port, tls, std::move(ctx)); });
  Await([&]() -> async::Task<void> {
    auto open = ConnectTunnelH2(async::Context::Background(), rt, "https://masque.test/");
    auto t = co_await std::move(open);
    CO_ASSERT_TRUE(t.has_value()) << t.error().Text();
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      auto echo = EchoThrough(t->conn, seq);
      co_await std::move(echo);
    }
    (void)t->conn->Close();
    auto after = t->conn->ReadPacket();
    auto r = co_await std::move(after);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "use of closed network connection");
    t->transport->Close();
  }());
  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].authority, "masque.test:443");
  EXPECT_EQ(seen[0].protocol, "cf-connect-ip");
  EXPECT_EQ(seen[0].Header("Pq-Enabled"), "false");
}

TEST(ConnectIP, Refusals) {
  masquetest::ServerOptions accepted;
  accepted.status = 202;
  auto srv = masquetest::Server::Start(Ex(), accepted);
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  auto& s = **srv;
  const auto stranger = masquetest::NewECKey();
  const struct {
    std::string name, uri;
    ssl::ConfigPtr tls;
    std::string want;  // contained in the error
    size_t requests;   // the server saw by then
  } cases[] = {
      {"variables", "https://masque.test/{target_host}", ClientTls(s.Key()),
       "failed to dial connect-ip: connect-ip: IP flow forwarding not supported", 0},
      {"202", "https://masque.test/", ClientTls(s.Key()), "failed to dial connect-ip: 202 Accepted", 1},
      {"pinned key", "https://masque.test/", ClientTls(stranger),
       "remote endpoint has a different public key than what we trust", 1},
  };
  for (const auto& c : cases) {
    Await([&]() -> async::Task<void> {
      auto d = DialServer(s.QuicPort(), c.tls);
      auto qc = co_await std::move(d);
      std::string err;
      if (!qc) {
        err = qc.error().Text();
      } else {
        auto open = ConnectTunnel(async::Context::Background(), *qc, c.uri);
        auto t = co_await std::move(open);
        CO_ASSERT_FALSE(t.has_value()) << c.name;
        err = t.error().Text();
      }
      EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    }());
    EXPECT_EQ(s.Requests().size(), c.requests) << c.name;
  }
  // Without the key check the stranger's server is taken.
  Await([&]() -> async::Task<void> {
    auto d = DialServer(s.QuicPort(), ClientTls(stranger, true));
    auto qc = co_await std::move(d);
    CO_ASSERT_TRUE(qc.has_value()) << qc.error().Text();
    (*qc)->CloseWithError(0, "");
  }());
}

// ---- layer 4 ----

async::Task<void> EchoServe(std::shared_ptr<net::Listener> l) {
  for (;;) {
    auto acc = l->Accept();
    auto c = co_await std::move(acc);
    if (!c) co_return;
    async::Spawn(Ex(), [](net::ConnPtr c) -> async::Task<void> {
      std::vector<uint8_t> b(4096);
      for (;;) {
        auto rd = c->Read(b);
        auto n = co_await std::move(rd);
        if (!n) break;
        auto wr = c->Write(std::span(b).first(*n));
        auto w = co_await std::move(wr);
        if (!w) break;
      }
      c->Close();
    }(*c));
  }
}

TEST(Layer4, ConnectPerFlowOnOneConnection) {
  masquetest::ServerOptions opts;
  auto srv = masquetest::Server::Start(Ex(), opts);
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  auto& s = **srv;
  auto l = net::TcpListener::Listen(Ex(), *netip::ParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<net::Listener> listener(std::move(*l));
  async::Spawn(Ex(), EchoServe(listener));
  const std::string target = "127.0.0.1:" + std::to_string(listener->Addr().port());

  auto dials = std::make_shared<std::atomic<int>>(0);
  auto tls = ClientTls(s.Key());
  const uint16_t port = s.QuicPort();
  auto [runCtx, runCancel] = async::WithCancel(async::Context::Background());
  auto client = std::make_shared<L4Client>(
      [dials, tls, port](async::Context) {
        dials->fetch_add(1);
        return DialServer(port, tls);
      },
      runCtx);
  Await([&]() -> async::Task<void> {
    for (int flow = 0; flow < 2; ++flow) {
      auto d = client->DialContext(async::Context::Background(), "tcp", target);
      auto c = co_await std::move(d);
      CO_ASSERT_TRUE(c.has_value()) << c.error().Text();
      const std::string msg = "hello " + std::to_string(flow);
      auto wr = (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      auto w = co_await std::move(wr);
      CO_ASSERT_TRUE(w.has_value());
      std::string got;
      std::vector<uint8_t> b(64);
      while (got.size() < msg.size()) {
        auto rd = (*c)->Read(b);
        auto n = co_await std::move(rd);
        CO_ASSERT_TRUE(n.has_value()) << n.error().Text();
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      EXPECT_EQ(got, msg);
      (*c)->Close();
    }
  }());
  EXPECT_EQ(dials->load(), 1) << "the flows share one connection";
  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.protocol, "");
    EXPECT_EQ(r.authority, target);
  }
  // Closed: the connection goes, the next flow dials again.
  ASSERT_TRUE(client->Close().has_value());
  Await([&]() -> async::Task<void> {
    auto d = client->DialContext(async::Context::Background(), "tcp", target);
    auto c = co_await std::move(d);
    CO_ASSERT_TRUE(c.has_value()) << c.error().Text();
    (*c)->Close();
  }());
  EXPECT_EQ(dials->load(), 2);
  // After the outbound's end nothing is dialled.
  runCancel();
  ASSERT_TRUE(client->Close().has_value());
  Await([&]() -> async::Task<void> {
    auto d = client->DialContext(async::Context::Background(), "tcp", target);
    auto c = co_await std::move(d);
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "context canceled");
  }());
  listener->Close();
}

TEST(Layer4, RejectedStatus) {
  masquetest::ServerOptions opts;
  opts.l4Status = 403;
  auto srv = masquetest::Server::Start(Ex(), opts);
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  auto& s = **srv;
  auto tls = ClientTls(s.Key());
  const uint16_t port = s.QuicPort();
  auto client = std::make_shared<L4Client>([tls, port](async::Context) { return DialServer(port, tls); },
                                           async::Context::Background());
  Await([&]() -> async::Task<void> {
    auto d = client->DialContext(async::Context::Background(), "tcp", "127.0.0.1:443");
    auto c = co_await std::move(d);
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "CONNECT rejected with status 403");
  }());
  (void)client->Close();
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].authority, "127.0.0.1:443");
}

}  // namespace
}  // namespace zarvo::masque
