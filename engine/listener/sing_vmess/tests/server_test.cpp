// The VMess server in front of a tunnel that records its flows: the
// start's refusals in their order, listen lists, a failed start that
// leaves nothing open, refused clients drained through the server, the
// record's text, and our own outbound against it over every transport the
// server offers (TCP, TLS, WebSocket, gRPC, mKCP), with TCP, UDP, XUDP and
// packet-addr flows.
#include <gtest/gtest.h>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/tlsmirror/tests/site.h"

#include <fstream>
#include <mutex>
#include <random>

#include "engine/adapter/outbound/vmess.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/sing_vmess/sing_vmess.h"
#include "tests/support/coro.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::sing_vmess {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

constexpr const char* kUser0 = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kUser4 = "27848739-7e62-4138-9fd3-098a63964b6b";

using FlowLog = zarvo::testing::FlowRecorder;

VmessServer Record() {
  VmessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"zero", kUser0, 0}, {"four", kUser4, 4}};
  return s;
}

struct Server {
  sing::MultiAddrListenerPtr l;
  std::shared_ptr<FlowLog> t = std::make_shared<FlowLog>();
  netip::AddrPort addr;
  ~Server() {
    if (l) (void)l->Close();
  }
};

std::unique_ptr<Server> Start(const VmessServer& r) {
  auto s = std::make_unique<Server>();
  auto l = New(r, nullptr, s->t, {});
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return nullptr;
  s->l = *l;
  s->addr = (*l)->AddrList().at(0);
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A stream to example.com:443 answered "ok", and one datagram echoed.
Task<void> StreamAndDatagram(std::shared_ptr<outbound::Vmess> t) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;
  auto ctx = async::Context::Background();
  auto c = co_await t->DialContext(ctx, m);
  CO_ASSERT_OK(c);
  std::array<uint8_t, 2> ok{};
  net::ConnPtr conn = *c;
  // A deferred request (WebSocket early data) leaves with the first write.
  const uint8_t hi[] = {'h', 'i'};
  CO_ASSERT_OK(co_await conn->Write(hi));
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
  std::array<uint8_t, 512> buf{};
  auto d = co_await (*pc)->ReadFrom(buf);
  CO_ASSERT_OK(d);
  EXPECT_EQ(d->size, 3u);
  (*pc)->Close();
}

// Our outbound from a proxy entry.
Result<std::shared_ptr<outbound::Vmess>> Node(const std::string& entry) {
  auto v = value::ParseYAML(entry);
  if (!v) return Fail(v.error());
  outbound::VmessOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  if (auto r = structure::Decoder(opt).Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return outbound::NewVmess(o);
}

TEST(VmessServer, StartRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(VmessServer&)> change;
    std::string err;
  } cases[] = {
      {"mekya with mkcp",
       [](VmessServer& r) {
         r.MekyaConfig.Enable = true;
         r.MKCPConfig.Enable = true;
         // The mekya checks come before the key pair is loaded.
         r.Certificate = "x";
         r.PrivateKey = "y";
       },
       "mkcp-config is unavailable in mekya"},
      {"mekya with grpc",
       [](VmessServer& r) {
         r.MekyaConfig.Enable = true;
         r.GrpcServiceName = "g";
       },
       "ws and grpc are unavailable in mekya"},
      {"client auth without certificate", [](VmessServer& r) { r.ClientAuthType = "request"; },
       "client-auth requires certificate"},
      {"reality and tls mirror",
       [](VmessServer& r) {
         r.RealityConfig.PrivateKey = "rk";
         r.TLSMirrorConfig.PrimaryKey = "pk";
         r.JLSConfig.Enable = true;
       },
       "security modes are mutually exclusive: reality, tlsmirror, jls"},
      {"mkcp with shadow-tls",
       [](VmessServer& r) {
         r.MKCPConfig.Enable = true;
         r.ShadowTLS.Enable = true;
       },
       "ShadowTLS only supports TCP transports"},
      {"mkcp with jls",
       [](VmessServer& r) {
         r.MKCPConfig.Enable = true;
         r.JLSConfig.Enable = true;
       },
       "JLS only supports TCP transports"},
      {"reality with a bad key", [](VmessServer& r) { r.RealityConfig.PrivateKey = "rk"; },
       "invalid private key"},
      // A mirror that could not hide anything does not start.
      {"tls mirror key without padding",
       [](VmessServer& r) {
         r.TLSMirrorConfig.PrimaryKey = "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o";
         r.TLSMirrorConfig.Dest = "127.0.0.1:443";
       },
       "tlsmirror primary key must be standard base64 and decode to 32 bytes"},
      {"tls mirror with a site but no key", [](VmessServer& r) { r.TLSMirrorConfig.Dest = "127.0.0.1:443"; },
       "missing tlsmirror primary key"},
      {"shadow-tls without a version", [](VmessServer& r) { r.ShadowTLS.Enable = true; },
       "shadow-tls: unknown protocol version: 0"},
      {"res-tls without a password", [](VmessServer& r) { r.ResTLS.Enable = true; },
       "restls: password is required"},
      {"jls", [](VmessServer& r) { r.JLSConfig.Enable = true; }, "jls: dest is required"},
      {"ws-path the router refuses", [](VmessServer& r) { r.WsPath = "ws"; },
       "routing pattern must begin with '/' in 'ws'"},
      {"mkcp with a refused setting",
       [](VmessServer& r) {
         r.MKCPConfig.Enable = true;
         r.MKCPConfig.MTU = 70000;
       },
       "mkcp: mtu 70000 is above 65535 bytes"},
      // mekya's own settings are checked once its socket is open.
      {"mekya with a refused mKCP setting",
       [](VmessServer& r) {
         r.MekyaConfig.Enable = true;
         r.MekyaConfig.KCP.TTI = 1001;
       },
       "mkcp: tti 1001 is above 1000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmessServer r = Record();
    c.change(r);
    auto l = New(r, nullptr, std::make_shared<FlowLog>(), {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.err);
  }
}

// A real key pair beside REALITY or the TLS mirror: the modes are named in
// their fixed order.
TEST(VmessServer, CertificateBesideOtherModes) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir.path(), "localhost"));
  struct Case {
    std::function<void(VmessServer&)> change;
    std::string err;
  } cases[] = {
      {[](VmessServer& r) { r.RealityConfig.PrivateKey = "rk"; },
       "security modes are mutually exclusive: certificate, reality"},
      {[](VmessServer& r) { r.TLSMirrorConfig.PrimaryKey = "pk"; },
       "security modes are mutually exclusive: certificate, tlsmirror"},
      {[](VmessServer& r) { r.ResTLS.Enable = true; },
       "security modes are mutually exclusive: certificate, res-tls"},
  };
  for (const auto& c : cases) {
    VmessServer r = Record();
    r.Certificate = ReadFile(dir.File("localhost.crt"));
    r.PrivateKey = ReadFile(dir.File("localhost.key"));
    c.change(r);
    auto l = New(r, nullptr, std::make_shared<FlowLog>(), {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.err);
  }
}

// Listen parts are trimmed and empty ones skipped; a start that fails at a
// later address closes what it opened for the earlier ones, so the same
// address can be taken again at once.
TEST(VmessServer, ListenListAndFailedStart) {
  VmessServer r = Record();
  r.Listen = " 127.0.0.1:0 , ,127.0.0.1:0";
  auto two = New(r, nullptr, std::make_shared<FlowLog>(), {});
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ((*two)->AddrList().size(), 2u);
  EXPECT_TRUE((*two)->Close());

  for (bool kcp : {false, true}) {
    SCOPED_TRACE(kcp ? "mkcp" : "tcp");
    const uint16_t port = kcp ? zarvo::testing::FreeUdpPort() : zarvo::testing::FreeTcpPort();
    r = Record();
    r.MKCPConfig.Enable = kcp;
    r.Listen = "127.0.0.1:" + std::to_string(port) + ",no-such-host:1";
    auto failed = New(r, nullptr, std::make_shared<FlowLog>(), {});
    ASSERT_FALSE(failed);
    r.Listen = "127.0.0.1:" + std::to_string(port);
    auto again = New(r, nullptr, std::make_shared<FlowLog>(), {});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*again)->AddrList().at(0).port(), port);
    EXPECT_TRUE((*again)->Close());
  }
}

// A client that fails to authenticate gets no byte back and its connection
// stays open: on plain TCP and inside a WebSocket stream.
TEST(VmessServer, RefusedClientsAreDrained) {
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "websocket" : "tcp");
    VmessServer r = Record();
    if (ws) r.WsPath = "/v";
    auto s = Start(r);
    ASSERT_TRUE(s);
    Await([](netip::AddrPort addr, bool ws) -> Task<void> {
      auto c = co_await net::DialTcp(addr);
      CO_ASSERT_OK(c);
      net::ConnPtr conn = *c;
      std::mt19937 rng(11);  // fixed: the same bytes every run
      Vec junk(300);
      for (auto& b : junk) b = static_cast<uint8_t>(rng());
      if (ws) {
        std::string up =
            "GET /v HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        CO_ASSERT_OK(
            co_await conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(up.data()), up.size())));
        // Skip the answer's head, then send the junk in one masked binary frame.
        std::string head;
        uint8_t ch = 0;
        while (!head.ends_with("\r\n\r\n")) {
          CO_ASSERT_OK(co_await net::ReadFull(conn, std::span<uint8_t>(&ch, 1)));
          head.push_back(static_cast<char>(ch));
        }
        CO_ASSERT_TRUE(head.starts_with("HTTP/1.1 101"));
        Vec frame = {0x82,
                     static_cast<uint8_t>(0x80 | 126),
                     static_cast<uint8_t>(junk.size() >> 8),
                     static_cast<uint8_t>(junk.size()),
                     0,
                     0,
                     0,
                     0};
        frame.insert(frame.end(), junk.begin(), junk.end());
        junk = std::move(frame);
      }
      CO_ASSERT_OK(co_await conn->Write(junk));
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 1500ms);
      std::array<uint8_t, 16> buf{};
      auto n = co_await conn->Read(buf);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().SameAs(errs::DeadlineExceeded())) << "closed early: " << n.error().Text();
      conn->Close();
    }(s->addr, ws));
    EXPECT_TRUE(s->t->TCP().empty());
  }
}

TEST(VmessServer, RecordText) {
  VmessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:1";
  EXPECT_TRUE(r.String().starts_with(R"({"Enable":true,"Listen":"127.0.0.1:1","Users":null,"WsPath":"",)"));
  const auto none = r.String();
  EXPECT_NE(none.find(R"("ConnectionEnrolment":null)"), std::string::npos) << none;
  r.TLSMirrorConfig.ConnectionEnrolment.emplace();
  EXPECT_NE(r.String(), none);
  r.Users = {{"a", "u", 1}};
  EXPECT_NE(r.String().find(R"("Users":[{"Username":"a","UUID":"u","AlterID":1}])"), std::string::npos);
}

// Our outbound against our server: a stream and a datagram flow over each
// transport, with the user's name and the default in-name on every flow.
TEST(VmessServer, OurOutboundOverEveryTransport) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir.path(), "localhost"));
  const std::string cert = ReadFile(dir.File("localhost.crt"));
  const std::string key = ReadFile(dir.File("localhost.key"));
  struct Case {
    const char* name;
    std::function<void(VmessServer&)> server;
    std::string entry;
    const char* user = "zero";
  } cases[] = {
      {"tcp", nullptr, ""},
      {"tcp, legacy header, aes-128-cfb", nullptr, ", cipher: aes-128-cfb", "four"},
      {"tcp, xudp", nullptr, ", xudp: true"},
      {"tcp, packet-addr, authenticated length", nullptr,
       ", packet-encoding: packetaddr, authenticated-length: true"},
      {"tls",
       [&](VmessServer& r) {
         r.Certificate = cert;
         r.PrivateKey = key;
       },
       ", tls: true, servername: localhost, skip-cert-verify: true"},
      {"websocket", [](VmessServer& r) { r.WsPath = "/v"; }, ", network: ws, ws-opts: {path: /v}"},
      {"websocket early data", [](VmessServer& r) { r.WsPath = "/v/"; },
       ", network: ws, ws-opts: {path: /v/x, max-early-data: 2048, early-data-header-name: "
       "Sec-WebSocket-Protocol}"},
      {"websocket, tls, xudp",
       [&](VmessServer& r) {
         r.WsPath = "/v";
         r.Certificate = cert;
         r.PrivateKey = key;
       },
       ", network: ws, ws-opts: {path: /v}, tls: true, servername: localhost, skip-cert-verify: true, xudp: "
       "true"},
      {"grpc", [](VmessServer& r) { r.GrpcServiceName = "svc"; },
       ", network: grpc, grpc-opts: {grpc-service-name: svc}"},
      {"grpc beside websocket, tls",
       [&](VmessServer& r) {
         r.GrpcServiceName = "svc";
         r.WsPath = "/v";
         r.Certificate = cert;
         r.PrivateKey = key;
       },
       ", network: grpc, grpc-opts: {grpc-service-name: svc}, tls: true, servername: localhost, "
       "skip-cert-verify: true"},
      {"mkcp",
       [](VmessServer& r) { r.MKCPConfig = {.Enable = true, .Seed = "s33d", .Header = "wechat-video"}; },
       ", network: kcp, mkcp-opts: {seed: s33d, header: wechat-video}"},
      {"mkcp, tls",
       [&](VmessServer& r) {
         r.MKCPConfig.Enable = true;
         r.Certificate = cert;
         r.PrivateKey = key;
       },
       ", network: kcp, tls: true, servername: localhost, skip-cert-verify: true"},
      // mekya: mKCP in POSTs over cleartext HTTP/2, and over TLS with each
      // HTTP version (the server offers both).
      {"mekya, h2c", [](VmessServer& r) { r.MekyaConfig = {.Enable = true, .MaxWriteDurationMs = 1000}; },
       ", network: mekya, mekya-opts: {max-write-delay: 5, polling-interval-initial: 50}"},
      {"mekya, tls, h2",
       [&](VmessServer& r) {
         r.MekyaConfig = {.Enable = true, .MaxWriteDurationMs = 1000, .PacketWritingBuffer = 64};
         r.Certificate = cert;
         r.PrivateKey = key;
       },
       ", network: mekya, tls: true, servername: localhost, skip-cert-verify: true, mekya-opts: "
       "{max-write-delay: 5, polling-interval-initial: 50, h2-pool-size: 2}"},
      {"mekya, tls, http/1.1",
       [&](VmessServer& r) {
         r.MekyaConfig = {.Enable = true, .MaxWriteDurationMs = 1000, .PacketWritingBuffer = 64};
         r.Certificate = cert;
         r.PrivateKey = key;
       },
       ", network: mekya, tls: true, alpn: [http/1.1], servername: localhost, skip-cert-verify: true, "
       "mekya-opts: {max-write-delay: 5, polling-interval-initial: 50}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmessServer r = Record();
    if (c.server) c.server(r);
    auto s = Start(r);
    ASSERT_TRUE(s);
    const std::string uuid = std::string(c.user) == "four" ? kUser4 : kUser0;
    const std::string alter = std::string(c.user) == "four" ? "4" : "0";
    std::string entry = "{name: n, server: 127.0.0.1, port: " + std::to_string(s->addr.port()) +
                        ", uuid: " + uuid + ", alterId: " + alter + ", udp: true" + c.entry;
    if (entry.find("cipher:") == std::string::npos) entry += ", cipher: auto";
    auto out = Node(entry + "}");
    ASSERT_TRUE(out) << out.error().Text();
    Await(StreamAndDatagram(*out));
    EXPECT_TRUE((*out)->Close());
    auto flows = s->t->TCP();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].Type, constant::Type::VMESS);
    EXPECT_EQ(flows[0].Host, "example.com");
    EXPECT_EQ(flows[0].InName, "DEFAULT-VMESS");
    EXPECT_EQ(flows[0].InUser, c.user);
    auto udp = s->t->UDP();
    ASSERT_FALSE(udp.empty());
    EXPECT_EQ(udp[0].DstIP.ToString(), "198.51.100.8");
    EXPECT_EQ(udp[0].InUser, c.user);
  }
}

// The record vmess-config makes: one user with alter id 1, which AEAD
// clients (alter id 0) and legacy clients (alter id 1) both reach.
TEST(VmessServer, OneUserWithAlterIdOneServesBothHeaders) {
  VmessServer r = Record();
  r.Users = {{"only", kUser0, 1}};
  auto s = Start(r);
  ASSERT_TRUE(s);
  for (int alter : {0, 1}) {
    SCOPED_TRACE(alter);
    auto out =
        Node("{name: n, server: 127.0.0.1, port: " + std::to_string(s->addr.port()) + ", uuid: " + kUser0 +
             ", alterId: " + std::to_string(alter) + ", cipher: aes-128-gcm, udp: true}");
    ASSERT_TRUE(out) << out.error().Text();
    Await(StreamAndDatagram(*out));
    EXPECT_TRUE((*out)->Close());
  }
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1].InUser, "only");
}

// The carrier flows of the TLS mirror (to the site's port) are relayed to
// the site; every other flow is recorded and answered as FlowLog does.
class CarrierTunnel final : public constant::Tunnel {
 public:
  CarrierTunnel(std::shared_ptr<FlowLog> rec, uint16_t site) : rec_(std::move(rec)), site_(site) {}
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    if (m->DstPort == site_) return Relay(c, site_);
    return rec_->HandleTCPConn(std::move(c), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    rec_->HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

 private:
  static Task<void> Relay(net::ConnPtr c, uint16_t port) {
    auto s = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!s) {
      c->Close();
      co_return;
    }
    net::ConnPtr site = *s;
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, CopyThenClose(site, c));
    co_await CopyThenClose(c, site);
  }
  static Task<void> CopyThenClose(net::ConnPtr dst, net::ConnPtr src) {
    co_await net::Copy(dst, src);
    dst->Close();
    src->Close();
  }
  std::shared_ptr<FlowLog> rec_;
  uint16_t site_;
};

// Our outbound with `tlsmirror-opts` against our server with
// `tlsmirror-config` in front of nginx: streams and datagrams ride the
// hidden connection; the carrier is a real TLS 1.3 connection to nginx.
TEST(VmessServer, BehindTheTLSMirror) {
  auto site = tlsmirror::testutil::Site::Start();
  ASSERT_TRUE(site) << "nginx did not start";
  const std::string key = "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=";
  VmessServer r = Record();
  r.TLSMirrorConfig.PrimaryKey = key;
  r.TLSMirrorConfig.Dest = "127.0.0.1:" + std::to_string(site->ports[0]);
  r.TLSMirrorConfig.SequenceWatermarkingEnabled = true;
  auto rec = std::make_shared<FlowLog>();
  auto l = New(r, nullptr, std::make_shared<CarrierTunnel>(rec, site->ports[0]), {});
  ASSERT_TRUE(l) << l.error().Text();
  const uint16_t port = (*l)->AddrList().at(0).port();
  auto out =
      Node("{name: n, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUser0 +
           ", alterId: 0, cipher: aes-128-gcm, udp: true, tls: true, servername: cover.test, "
           "skip-cert-verify: true, tlsmirror-opts: {primary-key: '" +
           key +
           "', sequence-watermarking-enabled: true, embedded-traffic-generator: {steps: "
           "[{host: cover.test, path: /, connection-ready: true}, {host: cover.test, path: /, "
           "wait-time: {base-nanoseconds: 200000000}, next-step: [{weight: 1, goto-location: 1}]}]}}}");
  ASSERT_TRUE(out) << out.error().Text();
  Await(StreamAndDatagram(*out));
  EXPECT_TRUE((*out)->Close());
  auto flows = rec->TCP();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].InUser, "zero");
  (void)(*l)->Close();
}

}  // namespace
}  // namespace zarvo::sing_vmess
