// The VMess outbound's construction: the order of its checks and their
// texts, the packet flags, the per-network defaults and Close. Flows
// against v2ray run in the core's end-to-end tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "engine/adapter/outbound/vmess.h"
#include "engine/common/value/yaml.h"
#include "engine/component/http/server.h"
#include "engine/transport/gun/gun.h"
#include "engine/transport/mekya/mekya.h"
#include "engine/transport/vmess/mux/mux.h"
#include "engine/transport/vmess/protocol/tests/support.h"
#include "engine/transport/vmess/tests/ws_support.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

Result<std::shared_ptr<Vmess>> BuildVmess(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  VmessOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  auto vm = NewVmess(o);
  if (!vm) return Fail(vm.error());
  return *vm;
}

constexpr const char* kMirrorKey = "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=";

const std::string kBase =
    "{name: n, server: 1.2.3.4, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, ";

TEST(Vmess, ConstructionTexts) {
  const struct {
    std::string entry, want;
  } cases[] = {
      {"alterId: 0, cipher: auto}", "built"},
      // The name is lower-cased first.
      {"alterId: 0, cipher: AUTO}", "built"},
      {"alterId: 4, cipher: Chacha20-Poly1305}", "built"},
      {"alterId: 0, cipher: aes-256-cfb}", "vmess: unsupported security type: aes-256-cfb"},
      // The cipher is checked before the security options.
      {"alterId: 0, cipher: rot13, shadow-tls-opts: {password: p}}",
       "vmess: unsupported security type: rot13"},
      {"alterId: 0, cipher: auto, shadow-tls-opts: {password: p}}", "ShadowTLS requires TLS"},
      {"alterId: 0, cipher: auto, tls: true, network: kcp, shadow-tls-opts: {password: p}}",
       "ShadowTLS only supports TCP transports"},
      {"alterId: 0, cipher: auto, tls: true, network: mkcp, jls-opts: {username: u, password: p}}",
       "JLS only supports TCP transports"},
      // REALITY runs over mKCP.
      {"alterId: 0, cipher: auto, tls: true, network: mkcp, reality-opts: {public-key: "
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA}}",
       "built"},
      {"alterId: 0, cipher: auto, tls: true, reality-opts: {public-key: "
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA}, "
       "tlsmirror-opts: {primary-key: k}}",
       "security modes are mutually exclusive: REALITY, TLSMirror"},
      {"alterId: 0, cipher: auto, network: mekya}", "built"},
      // The mekya client's own refusals, unchanged.
      {"alterId: 0, cipher: auto, network: mekya, mekya-opts: {url: 'http://m.example/'}}",
       "mekya: unsupported url scheme \"http\""},
      {"alterId: 0, cipher: auto, network: mekya, mekya-opts: {url: 'm.example/up'}}",
       "mekya: empty url host"},
      // Settings that would fail every flow are refused here: the mKCP
      // bounds of the network in use,
      {"alterId: 0, cipher: auto, network: mkcp, mkcp-opts: {tti: 1001}}", "mkcp: tti 1001 is above 1000 ms"},
      {"alterId: 0, cipher: auto, network: kcp, mkcp-opts: {uplink-capacity: 4096}}",
       "mkcp: uplink-capacity 4096 is above 4095 MiB/s"},
      {"alterId: 0, cipher: auto, network: mkcp, mkcp-opts: {mtu: 70000}}",
       "mkcp: mtu 70000 is above 65535 bytes"},
      {"alterId: 0, cipher: auto, network: mekya, mekya-opts: {kcp: {downlink-capacity: 4096}}}",
       "mkcp: downlink-capacity 4096 is above 4095 MiB/s"},
      {"alterId: 0, cipher: auto, network: mkcp, mkcp-opts: {tti: 1000, mtu: 65535}}", "built"},
      {"alterId: 0, cipher: auto, mkcp-opts: {tti: 1001}}", "built"},
      // and the TLS mirror's key and next-step weights.
      {"alterId: 0, cipher: auto, tls: true, tlsmirror-opts: {primary-key: '" + std::string(kMirrorKey) +
           "'}}",
       "built"},
      {"alterId: 0, cipher: auto, tls: true, tlsmirror-opts: {primary-key: '" +
           std::string(kMirrorKey).substr(0, 43) + "'}}",
       "tlsmirror primary key must be standard base64 and decode to 32 bytes"},
      {"alterId: 0, cipher: auto, tls: true, tlsmirror-opts: {primary-key: '" + std::string(kMirrorKey) +
           "', embedded-traffic-generator: {steps: [{host: a.test, connection-ready: true, next-step: "
           "[{weight: 0, goto-location: 0}]}]}}}",
       "tlsmirror: invalid next-step weight total 0"},
      // An empty key is the mirror switched off, whatever else is set.
      {"alterId: 0, cipher: auto, tlsmirror-opts: {primary-key: '', embedded-traffic-generator: {steps: "
       "[{next-step: [{weight: 0}]}]}}}",
       "built"},
      // Missing required keys.
      {"cipher: auto}", "'' has unset fields: alterId"},
  };
  for (const auto& c : cases) {
    auto r = BuildVmess(kBase + c.entry);
    EXPECT_EQ(r ? std::string("built") : r.error().Text(), c.want) << c.entry;
  }
}

TEST(Vmess, PacketFlagsAndNetworkDefaults) {
  const struct {
    std::string entry;
    bool xudp, packet_addr;
  } cases[] = {
      {"packet-encoding: xudp}", true, false},
      {"packet-encoding: xudp, packet-addr: true}", true, false},
      {"packet-encoding: packetaddr}", false, true},
      {"packet-encoding: packet}", false, true},
      // Compared exactly.
      {"packet-encoding: XUDP}", false, false},
      {"xudp: true, packet-addr: true}", true, false},
  };
  for (const auto& c : cases) {
    auto v = BuildVmess(kBase + "alterId: 0, cipher: auto, " + c.entry);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.entry;
    EXPECT_EQ((*v)->Option().PacketAddr, c.packet_addr) << c.entry;
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.entry;
  }
  auto h2 = BuildVmess(kBase + "alterId: 0, cipher: auto, network: h2}");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{"www.example.com"});
  auto bracketed = BuildVmess("{name: n, server: '::1', port: 443, uuid: x, alterId: 0, cipher: none}");
  ASSERT_TRUE(bracketed);
  EXPECT_EQ((*bracketed)->Addr(), "[::1]:443");
  EXPECT_TRUE((*bracketed)->SupportUOT());
  // Neither gRPC nor mekya: nothing to close.
  EXPECT_TRUE((*bracketed)->Close());
  auto grpc = BuildVmess(kBase + "alterId: 0, cipher: auto, network: grpc}");
  ASSERT_TRUE(grpc);
  EXPECT_TRUE((*grpc)->Close());
  // mekya without alpn offers both HTTP versions; without url it posts to
  // the server's address.
  auto mk =
      BuildVmess("{name: n, server: '::1', port: 8443, uuid: x, alterId: 0, cipher: auto, network: mekya}");
  ASSERT_TRUE(mk) << mk.error().Text();
  EXPECT_EQ((*mk)->Option().ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE((*mk)->MekyaClient());
  EXPECT_EQ((*mk)->MekyaClient()->URL(), "https://[::1]:8443");
  EXPECT_TRUE((*mk)->Close());
  auto mkAlpn = BuildVmess(kBase +
                           "alterId: 0, cipher: auto, network: mekya, alpn: [http/1.1], mekya-opts: {url: "
                           "'https://cdn.example/m'}}");
  ASSERT_TRUE(mkAlpn);
  EXPECT_EQ((*mkAlpn)->Option().ALPN, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ((*mkAlpn)->MekyaClient()->URL(), "https://cdn.example/m");
}

Task<Result<void>> ServeVmessMux(Context ctx, net::ConnPtr c, net::ProtocolMetadata md, net::FlowHandler* h) {
  auto r = co_await mux::ServeSession(std::move(ctx), std::move(c), std::move(md), h);
  co_return r;
}

MetadataPtr VmessMeta(constant::NetWork net, std::string host, netip::Addr ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = net;
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  m->SrcIP = netip::Addr::V4({127, 0, 0, 9});
  m->SrcPort = 5000;
  return m;
}

// TCP and every UDP form of the outbound through our own VMess service,
// whose handler echoes (and serves Mux.Cool for XUDP).
TEST(Vmess, FlowsThroughOurService) {
  using zarvo::testing::Await;
  vmessproto::testutil::TestHandler handler(false, ServeVmessMux);
  auto service = vmessproto::Service::New(&handler);
  ASSERT_TRUE(service->UpdateUsers({"u"}, {"b831381d-6324-4d53-ad4f-8cda48b30811"}, {0}));
  vmessproto::testutil::Server server(zarvo::testing::TestRuntime().ExecutorAt(0), service);
  const netip::Addr a = netip::Addr::V4({192, 0, 2, 1}), b = netip::Addr::V4({192, 0, 2, 2});
  for (const char* extra : {"", ", authenticated-length: true", ", global-padding: true",
                            ", packet-encoding: packetaddr", ", xudp: true"}) {
    SCOPED_TRACE(extra);
    auto v = BuildVmess(
        "{name: n, server: 127.0.0.1, port: " + std::to_string(server.addr().port()) +
        ", uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: aes-128-gcm, udp: true" + extra +
        "}");
    ASSERT_TRUE(v) << v.error().Text();
    const bool multi = std::string_view(extra).find("packet") != std::string_view::npos ||
                       std::string_view(extra).find("xudp") != std::string_view::npos;
    std::string got = Await([](std::shared_ptr<Vmess> v, netip::Addr a, netip::Addr b) -> Task<std::string> {
      auto bg = async::Context::Background();
      std::string out;
      MetadataPtr tcp = VmessMeta(constant::NetWork::TCP, "echo.test", {}, 7);
      auto c = co_await v->DialContext(bg, tcp);
      if (!c) co_return "dial: " + c.error().Text();
      (void)co_await (*c)->Write(vmessproto::testutil::AsSpan("ping"));
      std::vector<uint8_t> buf(64);
      auto n = co_await (*c)->Read(buf);
      out += n ? vmessproto::testutil::AsString(std::span(buf).first(*n)) : "read: " + n.error().Text();
      (*c)->Close();
      MetadataPtr udp = VmessMeta(constant::NetWork::UDP, "", a, 53);
      auto pc = co_await v->ListenPacketContext(bg, udp);
      if (!pc) co_return out + " listen: " + pc.error().Text();
      // A datagram to another destination: refused unless the form carries
      // addresses; the connection stays usable either way.
      for (const netip::Addr& to : {b, a}) {
        auto w = co_await (*pc)->WriteTo(vmessproto::testutil::AsSpan("q"), netip::Destination(to, 53));
        if (!w) {
          out += " [" + w.error().Text() + "]";
          continue;
        }
        auto d = co_await (*pc)->ReadFrom(buf);
        if (!d) co_return out + " read: " + d.error().Text();
        out += " " + d->from.ToString() + "=" + vmessproto::testutil::AsString(std::span(buf).first(d->size));
      }
      (*pc)->Close();
      co_return out;
    }(*v, a, b));
    if (multi) {
      EXPECT_EQ(got, "ping 192.0.2.2:53=q 192.0.2.1:53=q");
    } else {
      EXPECT_EQ(got, "ping [udp packet dropped due to mismatched remote address] 192.0.2.1:53=q");
    }
  }
  service->Close();
}

// WebSocket with early data: the connection below needs its handshake, so
// the VMess request waits for the first write and rides in the upgrade
// request; our server half relays the stream to our VMess service.
TEST(Vmess, DeferredRequestUnderWebSocketEarlyData) {
  using zarvo::testing::Await;
  vmessproto::testutil::TestHandler handler;
  auto service = vmessproto::Service::New(&handler);
  ASSERT_TRUE(service->UpdateUsers({"u"}, {"b831381d-6324-4d53-ad4f-8cda48b30811"}, {0}));
  vmessproto::testutil::Server server(zarvo::testing::TestRuntime().ExecutorAt(0), service);
  std::string got = Await([](uint16_t vmess_port) -> Task<std::string> {
    auto relay = vmess::testutil::RelayTo(vmess_port);
    auto ws = co_await vmess::testutil::UpgradeServer::Start(relay);
    auto v = BuildVmess(
        "{name: n, server: 127.0.0.1, port: " + std::to_string(ws->Port()) +
        ", uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto, network: ws, "
        "ws-opts: {path: /ws, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}}");
    if (!v) co_return "build: " + v.error().Text();
    auto bg = async::Context::Background();
    MetadataPtr tcp = VmessMeta(constant::NetWork::TCP, "echo.test", {}, 7);
    auto c = co_await (*v)->DialContext(bg, tcp);
    if (!c) co_return "dial: " + c.error().Text();
    // Nothing went out yet: the upgrade waits for the first write.
    std::string out = ws->seen->Get().head.empty() ? "deferred;" : "sent early;";
    (void)co_await (*c)->Write(vmessproto::testutil::AsSpan("early ping"));
    std::vector<uint8_t> buf(64);
    auto n = co_await (*c)->Read(buf);
    out += n ? vmessproto::testutil::AsString(std::span(buf).first(*n)) : "read: " + n.error().Text();
    // The early data travels in the header the entry names.
    const auto seen = ws->seen->Get();
    bool carried = false;
    for (const auto& [k, vals] : seen.headers) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
      carried = carried || (key == "sec-websocket-protocol" && !vals.empty());
    }
    out += carried ? ";in the upgrade" : ";not in the upgrade: " + seen.head;
    (*c)->Close();
    co_return out;
  }(server.addr().port()));
  EXPECT_EQ(got, "deferred;early ping;in the upgrade");
  ASSERT_EQ(handler.seen().size(), 1u);
  EXPECT_EQ(handler.seen()[0].destination.ToString(), "echo.test:7");
}

Task<void> GrpcAnswered() { co_return; }
// Not a coroutine: the answer is written before it returns.
Task<void> GrpcNotFound(http::ServerRequest&, http::ResponseWriter& w) {
  w.WriteHeader(404);
  return GrpcAnswered();
}

// gRPC in the clear: each flow one stream of the outbound's pool, carried by
// our gun server half in the engine's HTTP server to our VMess service.
TEST(Vmess, GrpcStreamsToOurService) {
  using zarvo::testing::Await;
  vmessproto::testutil::TestHandler handler;
  auto service = vmessproto::Service::New(&handler);
  ASSERT_TRUE(service->UpdateUsers({"u"}, {"b831381d-6324-4d53-ad4f-8cda48b30811"}, {0}));
  vmessproto::testutil::Server server(zarvo::testing::TestRuntime().ExecutorAt(0), service);
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener(std::move(*l));
  http::Server h2(
      gun::NewServerHandler("VmessSvc", vmess::testutil::RelayTo(server.addr().port()), GrpcNotFound));
  async::Spawn(ex, h2.Serve(listener));
  auto v = BuildVmess("{name: n, server: 127.0.0.1, port: " + std::to_string(listener->Addr().port()) +
                      ", uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: chacha20-poly1305, "
                      "network: grpc, grpc-opts: {grpc-service-name: VmessSvc}}");
  ASSERT_TRUE(v) << v.error().Text();
  std::string got = Await([](std::shared_ptr<Vmess> v) -> Task<std::string> {
    std::string out;
    auto bg = async::Context::Background();
    // Two flows: two streams of one pooled transport.
    for (const char* text : {"first", "second"}) {
      MetadataPtr tcp = VmessMeta(constant::NetWork::TCP, "echo.test", {}, 7);
      auto c = co_await v->DialContext(bg, tcp);
      if (!c) co_return out + "dial: " + c.error().Text();
      (void)co_await (*c)->Write(vmessproto::testutil::AsSpan(text));
      std::vector<uint8_t> buf(64);
      auto n = co_await (*c)->Read(buf);
      out +=
          (n ? vmessproto::testutil::AsString(std::span(buf).first(*n)) : "read: " + n.error().Text()) + ";";
      (*c)->Close();
    }
    co_return out;
  }(*v));
  EXPECT_EQ(got, "first;second;");
  EXPECT_TRUE((*v)->Close());
  h2.Close();
  listener->Close();
  service->Close();
}

}  // namespace
}  // namespace zarvo::outbound
