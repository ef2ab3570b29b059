// The VLESS outbound's construction: the order of its checks and their
// texts, the flow cut, the packet flags, the destinations a request names
// and Close. Flows against v2ray run in the core's end-to-end tests.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/vless.h"
#include "engine/common/value/yaml.h"
#include "engine/transport/vless/vless.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

Result<std::shared_ptr<Vless>> BuildVless(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  VlessOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  auto vl = NewVless(o);
  if (!vl) return Fail(vl.error());
  return *vl;
}

const std::string kVlessBase =
    "{name: n, server: 1.2.3.4, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kReality = "reality-opts: {public-key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA}";

TEST(Vless, ConstructionTexts) {
  const struct {
    std::string entry, want;
  } cases[] = {
      {"}", "built"},
      {", flow: xtls-rprx-visio}", "built"},  // 15 characters: ignored
      {", flow: xtls-rprx-vision-udp443}", "built"},
      {", flow: xtls-rprx-direct}", "unsupported xtls flow type: xtls-rprx-direct"},
      {", flow: xtls-rprx-splice-more}", "unsupported xtls flow type: xtls-rprx-splice"},
      // The flow is checked first.
      {", flow: xtls-rprx-direct, network: xhttp}", "unsupported xtls flow type: xtls-rprx-direct"},
      {", encryption: none}", "built"},
      {", encryption: ''}", "built"},
      {", encryption: mlkem768x25519plus.native.0rtt}",
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {", " + kReality + "}", "REALITY requires TLS"},
      {", tls: true, " + kReality + "}", "built"},
      {", tls: true, " + kReality + ", shadow-tls-opts: {password: p}}",
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {", network: xhttp}", "built"},
      {", network: xhttp, xhttp-opts: {mode: fast}}", "xhttp mode fast is not implemented yet"},
      {", network: xhttp, xhttp-opts: {sc-max-each-post-bytes: '0'}}",
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      // HTTP/3 builds; its checks come when it dials.
      {", network: xhttp, alpn: [h3]}", "built"},
      {", network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {}}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {", network: xhttp, xhttp-opts: {download-settings: {shadow-tls-opts: {password: p}, " + kReality +
           "}}}",
       "xhttp download-settings security modes are mutually exclusive: ShadowTLS, REALITY"},
      {", network: xhttp, xhttp-opts: {download-settings: {" + kReality + "}}}",
       "xhttp download-settings: REALITY requires TLS"},
      // Present but false switches the download's TLS off.
      {", tls: true, network: xhttp, xhttp-opts: {download-settings: {tls: false, " + kReality + "}}}",
       "xhttp download-settings: REALITY requires TLS"},
      {", tls: true, network: xhttp, xhttp-opts: {download-settings: {tls: null, " + kReality + "}}}",
       "built"},
      {", network: xhttp, xhttp-opts: {reuse-settings: {max-connections: 3-1}}}",
       "invalid max-connections: invalid range: 3-1"},
  };
  for (const auto& c : cases) {
    auto r = BuildVless(kVlessBase + c.entry);
    EXPECT_EQ(r ? std::string("built") : r.error().Text(), c.want) << c.entry;
  }
  // A uuid that is no UUID stands for the name-based one.
  EXPECT_TRUE(BuildVless("{name: n, server: s, port: 1, uuid: word}"));
  auto missing = BuildVless("{name: n, server: s, port: 1}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "'' has unset fields: uuid");
}

// HTTP/3 of an XHTTP direction refuses at dial time: without TLS, and with
// a security mode (the upload's own, or the download settings').
TEST(Vless, XHTTPOverH3DialChecks) {
  const struct {
    std::string entry, want;
  } cases[] = {
      {", network: xhttp, alpn: [h3]}", "xhttp HTTP/3 requires TLS"},
      {", tls: true, client-fingerprint: chrome, " + kReality + ", network: xhttp, alpn: [h3]}",
       "xhttp HTTP/3 does not support REALITY"},
      {", tls: true, network: xhttp, xhttp-opts: {mode: stream-up, download-settings: {alpn: [h3], tls: "
       "false}}}",
       "xhttp HTTP/3 requires TLS"},
  };
  for (const auto& c : cases) {
    auto v = BuildVless(kVlessBase + c.entry);
    ASSERT_TRUE(v) << v.error().Text();
    auto r = zarvo::testing::Await([](std::shared_ptr<Vless> v) -> async::Task<std::string> {
      auto md = std::make_shared<constant::Metadata>();
      md->NetWork = constant::NetWork::TCP;
      md->Host = "example.com";
      md->DstPort = 80;
      auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(20));
      auto dial = v->DialContext(ctx, md);
      auto c = co_await std::move(dial);
      cancel();
      if (c) co_return "dialled";
      co_return c.error().Text();
    }(*v));
    EXPECT_NE(r.find(c.want), std::string::npos) << c.entry << ": " << r;
    EXPECT_TRUE((*v)->Close());
  }
}

TEST(Vless, PacketFlagsAndDefaults) {
  const struct {
    std::string entry;
    bool xudp, packet_addr;
  } cases[] = {
      {"}", true, false},
      {", packet-addr: true}", false, true},
      {", packet-addr: true, xudp: true}", true, false},
      {", packet-encoding: packet, xudp: true}", false, true},
      {", packet-encoding: packetaddr}", false, true},
      // Compared exactly.
      {", packet-encoding: Packet, packet-addr: true}", false, true},
      {", packet-encoding: xudp}", true, false},
  };
  for (const auto& c : cases) {
    auto v = BuildVless(kVlessBase + c.entry);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.entry;
    EXPECT_EQ((*v)->Option().PacketAddr, c.packet_addr) << c.entry;
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.entry;
  }
  auto h2 = BuildVless(kVlessBase + ", network: h2}");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{"www.example.com"});
  auto bracketed = BuildVless("{name: n, server: '::1', port: 443, uuid: x}");
  ASSERT_TRUE(bracketed);
  EXPECT_EQ((*bracketed)->Addr(), "[::1]:443");
  EXPECT_TRUE((*bracketed)->SupportUOT());
  EXPECT_TRUE((*bracketed)->Close());
  auto grpc = BuildVless(kVlessBase + ", network: grpc}");
  ASSERT_TRUE(grpc);
  EXPECT_TRUE((*grpc)->Close());
}

TEST(Vless, RequestDestinations) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[15] = 1;
  const struct {
    const char* name;
    constant::NetWork net;
    std::string host;
    netip::Addr ip;
    bool mux;
    uint8_t type, command;
  } cases[] = {
      {"tcp to a name", constant::NetWork::TCP, "a.test", netip::Addr::V4({1, 2, 3, 4}), true,
       vless::kAtypDomain, vless::kCommandTCP},
      {"tcp to ipv4-mapped", constant::NetWork::TCP, "", netip::Addr::V6(mapped), false, vless::kAtypIPv6,
       vless::kCommandTCP},
      {"udp multiplexed", constant::NetWork::UDP, "", netip::Addr::V4({1, 2, 3, 4}), true, vless::kAtypIPv4,
       vless::kCommandMux},
      {"udp plain", constant::NetWork::UDP, "", netip::Addr::V4({1, 2, 3, 4}), false, vless::kAtypIPv4,
       vless::kCommandUDP},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.NetWork = c.net;
    m.Host = c.host;
    m.DstIP = c.ip;
    m.DstPort = 53;
    auto d = parseVlessAddr(m, c.mux);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->AddrType, c.type) << c.name;
    EXPECT_EQ(d->Command(), c.command) << c.name;
  }
  constant::Metadata longName;
  longName.Host = std::string(300, 'a');
  EXPECT_FALSE(parseVlessAddr(longName, false));
}

}  // namespace
}  // namespace zarvo::outbound
