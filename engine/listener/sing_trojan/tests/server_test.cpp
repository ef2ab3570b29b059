// The Trojan server in front of a tunnel that records its flows: the
// start's refusals, what a client must send (and what it need not: the
// line ends), the user table, UDP associations kept apart and their
// replies split, and our own outbound against it over TLS with and without
// the Shadowsocks layer.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>

#include "engine/adapter/outbound/trojan.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/sing_trojan/sing_trojan.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/trojan/trojan.h"
#include "tests/support/coro.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/trojan_peer.h"
#include "tests/support/wait.h"

namespace zarvo::sing_trojan {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;
using Vec = std::vector<uint8_t>;

using Recorder = zarvo::testing::FlowRecorder;

Vec RandomBytes(size_t n) {
  std::mt19937 rng(7);  // fixed: the same bytes every run
  Vec v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TrojanServer Record() {
  TrojanServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"first", "pw"}, {"other", "other-pw"}, {"second", "pw"}};
  s.AllowInsecure = true;
  return s;
}

struct Server {
  sing::MultiAddrListenerPtr l;
  std::shared_ptr<Recorder> t = std::make_shared<Recorder>();
  netip::AddrPort addr;
  ~Server() {
    if (l) (void)l->Close();
  }
};

std::unique_ptr<Server> Start(const TrojanServer& r) {
  auto s = std::make_unique<Server>();
  auto l = New(r, nullptr, s->t, {});
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return nullptr;
  s->l = *l;
  s->addr = (*l)->AddrList().at(0);
  return s;
}

Vec Header(std::string_view password, uint8_t cmd, std::string_view dest, Vec lineEnd = {'\r', '\n'}) {
  auto key = trojan::Key(password);
  Vec out(key.begin(), key.end());
  out.insert(out.end(), lineEnd.begin(), lineEnd.end());
  out.push_back(cmd);
  auto a = socks5::ParseAddr(dest);
  out.insert(out.end(), a.bytes().begin(), a.bytes().end());
  out.insert(out.end(), lineEnd.begin(), lineEnd.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sends `out` on a fresh connection and reads until the server ends it.
Task<std::string> Exchange(netip::AddrPort addr, Vec out) {
  auto c = co_await net::DialTcp(addr);
  if (!c) co_return "dial: " + c.error().Text();
  net::ConnPtr conn = *c;
  (void)co_await conn->Write(out);
  (void)co_await conn->CloseWrite();
  std::string got;
  std::array<uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  conn->Close();
  co_return got;
}

TEST(TrojanServer, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(TrojanServer&)> change;
    std::string err;
  } cases[] = {
      {"plain without a layer", [](TrojanServer& r) { r.AllowInsecure = false; },
       std::string(servershell::kTrojanPlainRefusal)},
      {"ss layer without password",
       [](TrojanServer& r) {
         r.TrojanSSOption = {true, "aes-256-gcm", ""};
       },
       "empty password"},
      {"ss layer with unknown method",
       [](TrojanServer& r) {
         r.TrojanSSOption = {true, "bogus", "p"};
       },
       "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrojanServer r = Record();
    c.change(r);
    auto l = New(r, nullptr, std::make_shared<Recorder>(), {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.err);
  }
  // The Shadowsocks layer alone allows plain TCP.
  TrojanServer r = Record();
  r.AllowInsecure = false;
  r.TrojanSSOption = {true, "", "p"};
  auto l = New(r, nullptr, std::make_shared<Recorder>(), {});
  ASSERT_TRUE(l) << l.error().Text();
  (void)(*l)->Close();
}

// A start that fails at a later address closes what it opened for the
// earlier ones: the same address can be taken again at once.
TEST(TrojanServer, FailedStartLeavesNothingOpen) {
  const uint16_t port = zarvo::testing::FreeTcpPort();
  TrojanServer r = Record();
  r.Listen = "127.0.0.1:" + std::to_string(port) + ",no-such-host:1";
  auto failed = New(r, nullptr, std::make_shared<Recorder>(), {});
  ASSERT_FALSE(failed);
  r.Listen = "127.0.0.1:" + std::to_string(port);
  auto again = New(r, nullptr, std::make_shared<Recorder>(), {});
  ASSERT_TRUE(again) << again.error().Text();
  (void)(*again)->Close();
}

TEST(TrojanServer, RequestsServedAndRefused) {
  auto s = Start(Record());
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    Vec bytes;
    std::string answer;
  } cases[] = {
      {"connect", Header("pw", 1, "example.com:80"), "ok"},
      {"any line ends", Header("pw", 1, "example.com:80", {'x', 'y'}), "ok"},
      {"wrong key", Header("nope", 1, "example.com:80"), ""},
      {"command 2", Header("pw", 2, "example.com:80"), ""},
      {"multiplexed session", Header("pw", 127, "example.com:80"), ""},
      {"short key", Vec(30, 'a'), ""},
      {"random first flight", RandomBytes(300), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Await(Exchange(s->addr, c.bytes)), c.answer);
  }
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 2u);
  for (const auto& m : flows) {
    EXPECT_EQ(m.Type, constant::Type::TROJAN);
    EXPECT_EQ(m.Host, "example.com");
    EXPECT_EQ(m.DstPort, 80);
    EXPECT_EQ(m.InName, "DEFAULT-TROJAN");
    // Two users with one password: the later one's name.
    EXPECT_EQ(m.InUser, "second");
  }
}

// Command 127: an smux version 1 session; each stream is a request without
// line ends. A stream that asks for another session inside is closed, the
// others go on.
Task<void> MuxClient(netip::AddrPort addr) {
  auto c = co_await net::DialTcp(addr);
  CO_ASSERT_OK(c);
  const Vec hello = Header("pw", 127, "mux.test:1");
  auto sent = co_await (*c)->Write(hello);
  CO_ASSERT_OK(sent);
  smux::Config cfg = smux::DefaultConfig();
  cfg.KeepAliveDisabled = true;
  auto session = smux::Session::Client(*c, cfg);
  CO_ASSERT_OK(session);
  struct Case {
    uint8_t cmd;
    const char* dest;
    std::string answer;
  };
  const std::vector<Case> cases{
      {1, "example.com:80", "ok"}, {127, "example.com:80", ""}, {1, "192.0.2.1:443", "ok"}};
  for (const auto& k : cases) {
    auto st = co_await (*session)->OpenStream();
    CO_ASSERT_OK(st);
    Vec req{k.cmd};
    auto a = socks5::ParseAddr(k.dest);
    req.insert(req.end(), a.bytes().begin(), a.bytes().end());
    auto wrote = co_await (*st)->Write(req);
    CO_ASSERT_OK(wrote);
    std::string got;
    Vec buf(64);
    for (;;) {
      auto n = co_await (*st)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, k.answer) << k.dest;
    (*st)->Close();
  }
  (*session)->Close();
}

TEST(TrojanServer, MultiplexedSession) {
  auto s = Start(Record());
  ASSERT_TRUE(s);
  Await(MuxClient(s->addr));
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].Host, "example.com");
  EXPECT_EQ(flows[1].DstIP.ToString(), "192.0.2.1");
  EXPECT_EQ(flows[1].InUser, "second");
}

// Two associations of one client: different ids, so the tunnel keeps them
// apart; a 20,000-byte reply comes back as three datagrams. The second
// names its target: the name is the flow's host, for the tunnel to resolve.
TEST(TrojanServer, UdpAssociations) {
  auto s = Start(Record());
  ASSERT_TRUE(s);
  s->t->reply = 20000;
  Await([](netip::AddrPort addr, std::shared_ptr<Recorder> t) -> Task<void> {
    std::vector<std::shared_ptr<trojan::PacketConn>> pcs;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await net::DialTcp(addr);
      CO_ASSERT_OK(c);
      net::ConnPtr conn = *c;
      auto h = Header("other-pw", 3, "0.0.0.0:0");
      CO_ASSERT_OK(co_await conn->Write(h));
      pcs.push_back(std::make_shared<trojan::PacketConn>(conn));
    }
    const uint8_t q[] = {1, 2, 3};
    const netip::Destination to[] = {netip::Destination(*netip::ParseAddrPort("198.51.100.7:53")),
                                     netip::Destination::Name("dns.test", 53)};
    for (size_t i = 0; i < pcs.size(); ++i) {
      auto& pc = pcs[i];
      CO_ASSERT_OK(co_await pc->WriteTo(q, to[i]));
      std::vector<size_t> sizes;
      while (sizes.empty() || sizes.size() < 3) {
        auto d = co_await pc->WaitReadFrom();
        CO_ASSERT_OK(d);
        CO_ASSERT_EQ(d->from.ToString(), "192.0.2.9:53");
        sizes.push_back(d->data.size());
      }
      EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 3616}));
      pc->Close();
    }
    auto m = t->UDP();
    CO_ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].Type, constant::Type::TROJAN);
    EXPECT_EQ(m[0].DstIP.ToString(), "198.51.100.7");
    EXPECT_EQ(m[0].InUser, "other");
    EXPECT_EQ(m[1].Host, "dns.test");
    EXPECT_EQ(m[1].DstPort, 53);
    EXPECT_FALSE(m[1].DstIP.IsValid());
    auto keys = t->Keys();
    EXPECT_NE(keys[0], keys[1]);
  }(s->addr, s->t));
}

// Our outbound against our server over TLS: plain, with the Shadowsocks
// layer, over WebSocket and over gRPC (the shell's routes); a stream and a
// UDP flow each.
TEST(TrojanServer, OurOutboundOverEveryTransport) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir.path(), "localhost"));
  struct Case {
    const char* name;
    std::function<void(TrojanServer&)> server;
    std::string entry;
  } cases[] = {
      {"tls", [](TrojanServer&) {}, ""},
      {"ss layer",
       [](TrojanServer& r) {
         r.TrojanSSOption = {true, "chacha20-ietf-poly1305", "layer"};
       },
       ", ss-opts: {enabled: true, method: chacha20-ietf-poly1305, password: layer}"},
      {"websocket", [](TrojanServer& r) { r.WsPath = "/tj"; }, ", network: ws, ws-opts: {path: /tj}"},
      {"websocket subtree, early data", [](TrojanServer& r) { r.WsPath = "/tj/"; },
       ", network: ws, ws-opts: {path: /tj/x, max-early-data: 2048, early-data-header-name: "
       "Sec-WebSocket-Protocol}"},
      {"grpc", [](TrojanServer& r) { r.GrpcServiceName = "svc"; },
       ", network: grpc, grpc-opts: {grpc-service-name: svc}"},
      {"grpc beside websocket",
       [](TrojanServer& r) {
         r.GrpcServiceName = "svc";
         r.WsPath = "/tj";
       },
       ", network: grpc, grpc-opts: {grpc-service-name: svc}, alpn: [http/1.1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrojanServer r = Record();
    r.AllowInsecure = false;
    // PEM text: certificate paths must lie under the engine's home.
    r.Certificate = ReadFile(dir.File("localhost.crt"));
    r.PrivateKey = ReadFile(dir.File("localhost.key"));
    c.server(r);
    auto s = Start(r);
    ASSERT_TRUE(s);
    s->t->reply = 0;
    auto v = value::ParseYAML("{name: n, server: 127.0.0.1, port: " + std::to_string(s->addr.port()) +
                              ", password: other-pw, sni: localhost, skip-cert-verify: true, udp: true" +
                              c.entry + "}");
    ASSERT_TRUE(v);
    outbound::TrojanOption o;
    static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
    ASSERT_TRUE(structure::Decoder(opt).Decode(v->AsMapping(), &o));
    auto out = outbound::NewTrojan(o);
    ASSERT_TRUE(out) << out.error().Text();
    Await([](std::shared_ptr<outbound::Trojan> t) -> Task<void> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "example.com";
      m->DstPort = 443;
      auto ctx = async::Context::Background();
      auto c = co_await t->DialContext(ctx, m);
      CO_ASSERT_OK(c);
      std::array<uint8_t, 2> ok{};
      net::ConnPtr conn = *c;
      CO_ASSERT_OK(co_await net::ReadFull(conn, ok));
      EXPECT_EQ(std::string(ok.begin(), ok.end()), "ok");
      conn->Close();

      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = *netip::ParseAddr("198.51.100.8");
      um->DstPort = 53;
      auto pc = co_await t->ListenPacketContext(ctx, um);
      CO_ASSERT_OK(pc);
      const uint8_t q[] = {9, 8, 7};
      const netip::Destination to(*netip::ParseAddrPort("198.51.100.8:53"));
      CO_ASSERT_OK(co_await (*pc)->WriteTo(q, to));
      std::array<uint8_t, 512> buf{};  // room for the address too
      auto d = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT_OK(d);
      EXPECT_EQ(d->size, 3u);
      EXPECT_EQ(d->from.ToString(), "192.0.2.9:53");
      (*pc)->Close();
    }(*out));
    EXPECT_TRUE((*out)->Close());
    auto flows = s->t->TCP();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].Host, "example.com");
    EXPECT_EQ(flows[0].InUser, "other");
    auto udp = s->t->UDP();
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].DstIP.ToString(), "198.51.100.8");
  }
}

}  // namespace
}  // namespace zarvo::sing_trojan
