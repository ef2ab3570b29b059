// The "masque" outbound: its options and their texts as the proxy parser
// builds them, then end to end against the test CONNECT-IP server on
// loopback (tests/support/masque, whose stack sends the flows on to nginx):
// curl through the core's mixed port over CONNECT-IP on HTTP/3 and on
// HTTP/2 and over the layer-4 mode, a tunnel started by the first flow and
// again after it ended, a start that outlives the flow that began it
// (`handshake-timeout`), UDP through the stack, and a server whose key is
// not the pinned one.
#include <gtest/gtest.h>

#include <thread>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/masque.h"
#include "engine/common/net/udp.h"
#include "engine/common/value/yaml.h"
#include "engine/transport/masque/masque.h"
#include "tests/support/coro.h"
#include "tests/support/masque/server.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

const masquetest::ECKey& ClientKey() {
  static const auto k = masquetest::NewECKey();
  return k;
}

Result<std::shared_ptr<outbound::Masque>> Build(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  // The parser's own path takes the same entries.
  if (auto p = adapter::ParseProxy(v->AsMapping()); !p) return Fail(p.error());
  outbound::MasqueOption o;
  structure::Decoder d(adapter::ProxyDecoderOption());
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return outbound::NewMasque(o);
}

// A node for the server at port (an HTTP/3 port or, for "h2", a TLS one).
std::string Node(const std::string& rest, uint16_t port, const std::string& pinned) {
  return "{name: S, type: masque, server: 127.0.0.1, port: " + std::to_string(port) +
         ", private-key: " + Quote(ClientKey().privateB64) + ", public-key: " + Quote(pinned) + rest + "}";
}

// A small MTU: the first packets must fit the QUIC datagrams of the
// initial packet size, before path MTU discovery has grown them.
const std::string kTunnel = ", ip: 10.0.0.2, uri: \"https://masque.test/\", sni: masque.test, mtu: 1100";

TEST(MasqueOptions, ChecksAndModes) {
  const std::string pub = masquetest::NewECKey().publicB64;
  struct Row {
    const char* name;
    std::string rest;
    std::string err;  // empty: built
    bool h2 = false, l4 = false, udp = false;
  };
  const Row rows[] = {
      {"h3", kTunnel + ", udp: true", "", false, false, true},
      {"h2", kTunnel + ", network: h2", "", true},
      {"other_case_is_h3", kTunnel + ", network: H2", ""},
      {"l4_needs_no_address", ", network: h3-l4proxy, udp: true", "", false, true, false},
      {"no_address", ", uri: \"https://masque.test/\"", "missing local address"},
      {"bad_ipv6", ", ipv6: \"zz::x\"", "ipv6 address parse error: "},
      {"negative_timeout", kTunnel + ", handshake-timeout: -1", "masque handshake timeout must be non-negative"},
      {"bad_stack", kTunnel + ", ip-stack: {mode: nope}", "invalid IP stack mode"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = Build(Node(r.rest, 443, pub));
    if (!r.err.empty()) {
      ASSERT_FALSE(m.has_value());
      EXPECT_NE(m.error().Text().find(r.err), std::string::npos) << m.error().Text();
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ((*m)->H2Mode(), r.h2);
    EXPECT_EQ((*m)->L4Mode(), r.l4);
    EXPECT_EQ((*m)->SupportUDP(), r.udp);
    EXPECT_EQ((*m)->TLSSettings().NextProtos, std::vector<std::string>{"h3"});
    EXPECT_TRUE((*m)->QuicSettings().enable_datagrams);
    EXPECT_EQ((*m)->QuicSettings().initial_packet_size, 1242u);
    EXPECT_EQ((*m)->QuicSettings().keep_alive, 30'000 * quic::kMillisecond);
  }

  // Keys.
  const struct {
    std::string priv, pub, want;
  } keys[] = {
      {"%%", pub, "failed to decode private key: "},
      {ClientKey().publicB64, pub, "failed to parse private key: "},
      {ClientKey().privateB64, "%%", "failed to decode public key: "},
      {ClientKey().privateB64, ClientKey().privateB64, "failed to parse public key: "},
  };
  for (const auto& k : keys) {
    auto m = Build("{name: S, type: masque, server: 127.0.0.1, port: 1, private-key: " + Quote(k.priv) +
                   ", public-key: " + Quote(k.pub) + kTunnel + "}");
    ASSERT_FALSE(m.has_value()) << k.want;
    EXPECT_EQ(m.error().Text().rfind(k.want, 0), 0u) << m.error().Text();
  }

  // The built-in service when uri and sni are left out; the layer-4
  // mode's own name.
  auto dflt = Build(Node(", ip: 10.0.0.2", 443, pub));
  ASSERT_TRUE(dflt.has_value());
  EXPECT_EQ((*dflt)->URI(), masque::kServiceDefaults.uri);
  EXPECT_EQ((*dflt)->TLSSettings().ServerName, masque::kServiceDefaults.connectIPServerName);
  auto l4 = Build(Node(", network: h3-l4proxy", 443, pub));
  ASSERT_TRUE(l4.has_value());
  EXPECT_EQ((*l4)->TLSSettings().ServerName, masque::kServiceDefaults.l4ServerName);
  auto pc = zarvo::testing::Await((*l4)->ListenPacketContext(async::Context::Background(),
                                                             std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(pc.has_value());
  EXPECT_EQ(pc.error().Text(), "masque L4 proxy mode is not supported for UDP");

  outbound::MasqueOption o;
  o.Ip = "10.0.0.2";
  auto pre = o.Prefixes();
  ASSERT_TRUE(pre.has_value());
  ASSERT_EQ(pre->size(), 1u);
  EXPECT_EQ((*pre)[0].ToString(), "10.0.0.2/32");
}

struct Mode {
  std::string name, rest;
  bool tls = false;  // the server's TCP port
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class MasqueCore : public NginxPeers, public ::testing::WithParamInterface<Mode> {};

TEST_P(MasqueCore, CurlThroughMixedPort) {
  RequirePeers({});
  const Mode& mode = GetParam();
  auto srv = masquetest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(0), {});
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  const uint16_t port = mode.tls ? (*srv)->TlsPort() : (*srv)->QuicPort();
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, Node(mode.rest, port, (*srv)->Key().publicB64)));
  ExpectPages(static_cast<int>(mixed));
  CoreOk(engine, "core.stop", "{}");
  const auto seen = (*srv)->Requests();
  ASSERT_FALSE(seen.empty());
  if (mode.name == "l4") {
    // One CONNECT per flow, naming nginx by its address.
    for (const auto& r : seen) EXPECT_EQ(r.authority, "127.0.0.1:" + std::to_string(nginx_->port));
    EXPECT_EQ((*srv)->Tunnels(), 0u);
  } else {
    EXPECT_EQ(seen[0].protocol, "cf-connect-ip");
    EXPECT_EQ((*srv)->Tunnels(), 1u) << "one tunnel carries every flow";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MasqueCore,
                         ::testing::Values(Mode{"h3", kTunnel}, Mode{"h2", kTunnel + ", network: h2", true},
                                           Mode{"l4", ", uri: \"https://masque.test/\", sni: masque.test, "
                                                      "network: h3-l4proxy"}),
                         [](const auto& info) { return info.param.name; });

class MasqueTunnel : public NginxPeers {
 protected:
  // One flow to nginx through the outbound: the page, or the error.
  std::string Fetch(outbound::Masque& m, async::Context ctx = async::Context::Background()) {
    auto md = std::make_shared<constant::Metadata>();
    md->DstIP = *netip::ParseAddr("127.0.0.1");
    md->DstPort = nginx_->port;
    auto c = zarvo::testing::Await(m.DialContext(std::move(ctx), md));
    if (!c) return "error: " + c.error().Text();
    const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    return zarvo::testing::Await([](constant::ConnPtr c, std::string req) -> async::Task<std::string> {
      auto w = c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
      if (!co_await std::move(w)) co_return "write failed";
      std::string got;
      std::vector<uint8_t> b(4096);
      for (;;) {
        auto rd = c->Read(b);
        auto n = co_await std::move(rd);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      c->Close();
      co_return got;
    }(*c, req));
  }
};

// The first flow starts the tunnel; once it ended (the server went away)
// the next flow starts one again; after Close nothing starts.
TEST_F(MasqueTunnel, StartsAgainAfterTheTunnelEnded) {
  RequirePeers({});
  auto srv = masquetest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(0), {});
  ASSERT_TRUE(srv.has_value());
  const uint16_t port = (*srv)->QuicPort();
  auto m = Build(Node(kTunnel, port, (*srv)->Key().publicB64));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE((*m)->Running());
  EXPECT_NE(Fetch(**m).find(listenertest::kBody), std::string::npos);
  EXPECT_TRUE((*m)->Running());
  (*srv)->Close();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return !(*m)->Running(); }));
  masquetest::ServerOptions again;
  again.quicPort = port;
  again.key = (*srv)->Key();
  auto second = masquetest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(0), again);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_NE(Fetch(**m).find(listenertest::kBody), std::string::npos);
  EXPECT_EQ((*second)->Tunnels(), 1u);
  EXPECT_TRUE((*m)->Close().has_value());
  EXPECT_EQ(Fetch(**m), "error: context canceled");
}

// An answer held back until the test lets it go.
struct Latch {
  std::atomic<bool> open{false};
  async::Notifier changed;
  void Open() {
    open.store(true);
    changed.Notify();
  }
};
async::Task<void> WaitOpen(std::shared_ptr<Latch> l) {
  while (!l->open.load()) {
    const uint64_t gen = l->changed.Generation();
    if (l->open.load()) break;
    if (!co_await l->changed.Wait(gen)) break;
  }
}

// With `handshake-timeout` the start outlives the flow that began it: that
// flow ends with its own context, the tunnel comes up behind it and the
// next flow finds it running.
TEST_F(MasqueTunnel, HandshakeGoesOnPastTheFlowThatBeganIt) {
  RequirePeers({});
  auto latch = std::make_shared<Latch>();
  masquetest::ServerOptions o;
  o.beforeAnswer = [latch] { return WaitOpen(latch); };
  auto srv = masquetest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(0), o);
  ASSERT_TRUE(srv.has_value());
  auto m = Build(Node(kTunnel + ", handshake-timeout: 10", (*srv)->QuicPort(), (*srv)->Key().publicB64));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  std::thread ender([&srv, stop = cancel] {
    // The flow's context ends once the server holds the request.
    (void)zarvo::testing::WaitUntil([&srv] { return (*srv)->Requests().size() == 1; });
    stop();
  });
  EXPECT_EQ(Fetch(**m, ctx), "error: context canceled");
  ender.join();
  EXPECT_FALSE((*m)->Running());
  latch->Open();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return (*m)->Running(); }));
  EXPECT_NE(Fetch(**m).find(listenertest::kBody), std::string::npos);
  EXPECT_EQ((*srv)->Tunnels(), 1u);
  EXPECT_EQ((*srv)->Requests().size(), 1u);
  (void)(*m)->Close();
}

async::Task<void> UdpEcho(std::shared_ptr<net::UdpConn> sock) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto rd = sock->ReadFrom(b);
    auto d = co_await std::move(rd);
    if (!d) co_return;
    auto wr = sock->WriteTo(std::span(b).first(d->size), d->from);
    if (!co_await std::move(wr)) co_return;
  }
}

// `udp: true`: a datagram socket of the stack, its datagrams through the
// tunnel and the server's stack to a UDP echo on loopback and back.
TEST_F(MasqueTunnel, UdpThroughTheStack) {
  RequirePeers({});
  const auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto srv = masquetest::Server::Start(ex, {});
  ASSERT_TRUE(srv.has_value());
  auto echo = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(echo.has_value());
  async::Spawn(ex, UdpEcho(*echo));
  const netip::AddrPort to = (*echo)->LocalAddr();
  auto m = Build(Node(kTunnel + ", udp: true", (*srv)->QuicPort(), (*srv)->Key().publicB64));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->DstIP = to.addr();
  md->DstPort = to.port();
  auto pc = zarvo::testing::Await((*m)->ListenPacketContext(async::Context::Background(), md));
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  const std::string got = zarvo::testing::Await(
      [](constant::PacketConnPtr pc, netip::AddrPort to) -> async::Task<std::string> {
        const std::string msg = "datagram through the tunnel";
        auto wr = pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                              netip::Destination(to));
        if (!co_await std::move(wr)) co_return "write failed";
        std::vector<uint8_t> b(2048);
        auto rd = pc->ReadFrom(b);
        auto d = co_await std::move(rd);
        if (!d) co_return "read failed: " + d.error().Text();
        co_return std::string(reinterpret_cast<const char*>(b.data()), d->size);
      }(*pc, to));
  EXPECT_EQ(got, "datagram through the tunnel");
  (*pc)->Close();
  (*echo)->Close();
  (void)(*m)->Close();
}

TEST_F(MasqueTunnel, WrongPinnedKey) {
  RequirePeers({});
  auto srv = masquetest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(0), {});
  ASSERT_TRUE(srv.has_value());
  const auto stranger = masquetest::NewECKey();
  auto m = Build(Node(kTunnel, (*srv)->QuicPort(), stranger.publicB64));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const auto got = Fetch(**m);
  EXPECT_NE(got.find("remote endpoint has a different public key than what we trust"), std::string::npos) << got;
  EXPECT_EQ((*srv)->Requests().size(), 0u);
  auto skip = Build(Node(kTunnel + ", skip-cert-verify: true", (*srv)->QuicPort(), stranger.publicB64));
  ASSERT_TRUE(skip.has_value());
  EXPECT_NE(Fetch(**skip).find(listenertest::kBody), std::string::npos);
  (void)(*m)->Close();
  (void)(*skip)->Close();
}

}  // namespace
}  // namespace zarvo::coreadapter
