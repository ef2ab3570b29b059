// The "wireguard" record as the proxy parser decodes it: construction
// checks and their texts, the configuration text, the `ip-stack` option,
// the stack's net dialer and device adapter. Flows go end to end against
// wireguard-go in core-adapter/tests/wireguard.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/wireguard.h"
#include "engine/common/text/encoding.h"
#include "engine/common/value/yaml.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

std::string Key64(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return text::StdEncoding.EncodeToString(std::span<const uint8_t>(k));
}
std::string Hex(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return text::HexEncode(std::span<const uint8_t>(k));
}

Result<std::shared_ptr<WireGuard>> Parse(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  WireGuardOption o;
  // The proxy parser's decoder: "proxy" tags, dashes rewritten.
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return NewWireGuard(o);
}

// An entry with the keys every case shares; rest goes before the brace.
std::string Entry(const std::string& rest, const std::string& priv = Key64(1), const std::string& pub = Key64(2)) {
  return "{name: W, type: wireguard, server: 127.0.0.1, port: 51820, private-key: \"" + priv +
         "\", public-key: \"" + pub + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

std::string Conf(WireGuard& w, bool updateOnly) {
  auto r = testing::Await(w.genIpcConf(async::Context::Background(), updateOnly));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : "";
}

TEST(WireGuardOutbound, ConstructionRefusals) {
  const std::string peer0 = "{server: 127.0.0.1, port: 1, public-key: \"" + Key64(3) + "\", allowed-ips: [0.0.0.0/0]";
  struct Row {
    std::string rest;
    std::string err;  // the text, or its start when it ends in ':'
    std::string priv = Key64(1), pub = Key64(2);
  };
  const Row rows[] = {
      {"ip: 10.0.0.2, reserved: [1, 2]", "invalid reserved value, required 3 bytes, got 2"},
      {"", "missing local address"},
      {"ip: 10.0.0.300", "ip address parse error:"},
      {"ip: 10.0.0.2, ipv6: \"fd00::zz\"", "ipv6 address parse error:"},
      {"ip: 10.0.0.2", "decode private key:", "%%"},
      {"ip: 10.0.0.2", "decode peer public key:", Key64(1), "%%"},
      {"ip: 10.0.0.2, pre-shared-key: \"%%\"", "decode pre shared key:"},
      {"ip: 10.0.0.2, peers: [" + peer0 + "}, {server: 127.0.0.1, port: 2, public-key: \"%%\"}]",
       "decode public key for peer 1:"},
      {"ip: 10.0.0.2, peers: [" + peer0 + ", pre-shared-key: \"%%\"}]", "decode pre shared key for peer 0:"},
      {"ip: 10.0.0.2, peers: [" + peer0 + "}, {server: 127.0.0.1, port: 2, public-key: \"" + Key64(4) + "\"}]",
       "missing allowed_ips for peer 1"},
      {"ip: 10.0.0.2, peers: [" + peer0 + ", reserved: [1, 2, 3, 4]}]",
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {"ip: 10.0.0.2, amnezia-wg-option: {header-protection-key: \"%%\"}", "decode header protection key:"},
      // The mode is checked before the controller.
      {"ip: 10.0.0.2, ip-stack: {mode: system, congestion-controller: bbr2}",
       "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {"ip: 10.0.0.2, ip-stack: {mode: gvisor, congestion-controller: bbr2}",
       "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rest);
    auto w = Parse(Entry(r.rest, r.priv, r.pub));
    ASSERT_FALSE(w);
    if (r.err.back() == ':')
      EXPECT_EQ(w.error().Text().substr(0, r.err.size()), r.err) << w.error().Text();
    else
      EXPECT_EQ(w.error().Text(), r.err);
  }
}

TEST(WireGuardOutbound, Settings) {
  auto w = Parse(Entry("ip: 10.0.0.2, udp: true, ip-stack: {mode: GVISOR, congestion-controller: BBR}"));
  ASSERT_TRUE(w) << w.error().Text();
  const WireGuardOption& o = (*w)->option();
  EXPECT_EQ(o.MTU, 1408);
  EXPECT_EQ(o.PrivateKey, Hex(1));
  EXPECT_EQ(o.Peer.PublicKey, Hex(2));
  EXPECT_EQ(o.IPStack.Mode, "gvisor");
  EXPECT_EQ(o.IPStack.CongestionController, "bbr");
  ASSERT_EQ((*w)->localPrefixes().size(), 1u);
  EXPECT_EQ((*w)->localPrefixes()[0].ToString(), "10.0.0.2/32");
  EXPECT_TRUE((*w)->connectMode());
  EXPECT_EQ((*w)->connectAddr(), "127.0.0.1:51820");
  EXPECT_EQ((*w)->Addr(), "127.0.0.1:51820");
  EXPECT_TRUE((*w)->SupportUDP());
  EXPECT_TRUE((*w)->IsL3Protocol(constant::Metadata{}));
  EXPECT_EQ((*w)->Type(), constant::AdapterType::WireGuard);
  auto bare = Parse(Entry("ip: 10.0.0.2"));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->option().IPStack.Mode, "auto");
  EXPECT_EQ((*bare)->option().IPStack.CongestionController, "");
  EXPECT_FALSE((*bare)->SupportUDP());
  // No network at construction.
  EXPECT_FALSE((*bare)->Started());
}

TEST(WireGuardOutbound, ConfigurationText) {
  const std::string pk = "private_key=" + Hex(1) + "\n";
  struct Row {
    const char* name;
    std::string rest;
    std::string full, update;  // the update-only text when nothing moved
  };
  const std::string peers =
      "peers: [{server: 127.0.0.1, port: 1000, public-key: \"" + Key64(3) + "\", pre-shared-key: \"" + Key64(5) +
      "\", allowed-ips: [10.1.0.0/16, 10.2.0.0/16], reserved: [1, 2, 3]}, {server: \"::1\", port: 2000, "
      "public-key: \"" + Key64(4) + "\", allowed-ips: [10.3.0.0/16]}]";
  const Row rows[] = {
      {"ipv4_only", "ip: 10.0.0.2",
       pk + "public_key=" + Hex(2) + "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n", ""},
      {"both_families_keepalive_psk",
       "ip: 10.0.0.2/24, ipv6: \"fd00::2\", pre-shared-key: \"" + Key64(5) + "\", persistent-keepalive: 25",
       pk + "public_key=" + Hex(2) + "\nendpoint=127.0.0.1:51820\npreshared_key=" + Hex(5) +
           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n",
       ""},
      {"ipv6_only", "ipv6: \"fd00::2\"",
       pk + "public_key=" + Hex(2) + "\nendpoint=127.0.0.1:51820\nallowed_ip=::/0\n", ""},
      {"two_peers", "ip: 10.0.0.2, persistent-keepalive: 5, " + peers,
       pk + "public_key=" + Hex(3) + "\nendpoint=127.0.0.1:1000\npreshared_key=" + Hex(5) +
           "\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\npersistent_keepalive_interval=5\npublic_key=" +
           Hex(4) + "\nendpoint=[::1]:2000\nallowed_ip=10.3.0.0/16\npersistent_keepalive_interval=5\n",
       ""},
      {"amnezia_lines_in_order",
       "ip: 10.0.0.2, amnezia-wg-option: {jc: 3, jmin: 10, jmax: 20, s1: 15, s2: 0, h1: \"5\", h4: \"8\", "
       "itime: 7, random-trailers: true, disable-cookies: true}",
       pk + "jc=3\njmin=10\njmax=20\ns1=15\nh1=5\nh4=8\nitime=7\nrandom_trailers=1\ndisable_cookies=1\n"
            "public_key=" + Hex(2) + "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto w = Parse(Entry(r.rest));
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(Conf(**w, false), r.full);
    // Nothing moved since: the update-only text has no peer section.
    EXPECT_EQ(Conf(**w, true), r.update);
  }
  // Two peers: no connect mode, each peer's reserved bytes for its own
  // endpoint, the others' the default (zero).
  auto w = Parse(Entry("ip: 10.0.0.2, reserved: [9, 9, 9], " + peers));
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->connectMode());
  (void)Conf(**w, false);
  EXPECT_EQ((*w)->ReservedFor(*netip::ParseAddrPort("127.0.0.1:1000")), (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ((*w)->ReservedFor(*netip::ParseAddrPort("[::1]:2000")), (std::array<uint8_t, 3>{9, 9, 9}));
  // One entry in peers: connect mode to it, its allowed IPs its own.
  auto one = Parse(Entry("ip: 10.0.0.2, peers: [{server: 127.0.0.2, port: 7, public-key: \"" + Key64(3) +
                         "\", allowed-ips: [10.9.0.0/16]}]"));
  ASSERT_TRUE(one);
  EXPECT_TRUE((*one)->connectMode());
  EXPECT_EQ((*one)->connectAddr(), "127.0.0.2:7");
  EXPECT_EQ(Conf(**one, false), pk + "public_key=" + Hex(3) + "\nendpoint=127.0.0.2:7\nallowed_ip=10.9.0.0/16\n");
}

TEST(WireGuardOutbound, RememberedSetupFailure) {
  // An AmneziaWG key the first generation does not know: the device
  // refuses the text, and every later dial gets the same error back.
  auto w = Parse(Entry("ip: 10.0.0.2, amnezia-wg-option: {s3: 5}"));
  ASSERT_TRUE(w);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::ParseAddr("10.0.0.1");
  m->DstPort = 80;
  for (int i = 0; i < 2; ++i) {
    auto c = testing::Await((*w)->DialContext(async::Context::Background(), m));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "setup wireguard: IpcSet: unknown key s3");
  }
  auto v3 = Parse(Entry("ip: 10.0.0.2, amnezia-wg-option: {version: 3}"));
  ASSERT_TRUE(v3);
  auto c = testing::Await((*v3)->DialContext(async::Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "setup wireguard: AmneziaWG version 3 is not available in this build");
  (void)(*w)->Close();
  (void)(*v3)->Close();
}

TEST(WireGuardOutbound, ClosedBeforeTheFirstFlow) {
  auto w = Parse(Entry("ip: 10.0.0.2"));
  ASSERT_TRUE(w);
  (void)(*w)->Close();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::ParseAddr("10.0.0.1");
  m->DstPort = 80;
  auto c = testing::Await((*w)->DialContext(async::Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");
  EXPECT_FALSE((*w)->Started());
}

TEST(IPStack, OptionAndConstruction) {
  const auto p4 = *netip::ParsePrefix("10.0.0.2/32");
  auto tiny = newIPStack("mips", "", {p4}, 40);
  EXPECT_FALSE(tiny);
  auto dflt = newIPStack("mips", "", {p4}, 0);
  ASSERT_TRUE(dflt) << dflt.error().Text();
  EXPECT_EQ(*(*dflt)->MTU(), 1500u);
  EXPECT_FALSE(newIPStack("MIPS", "", {p4}, 0));
  EXPECT_EQ(newIPStack("system", "", {p4}, 0).error().Text(), "invalid IP stack mode");
  // Raw IP sockets are not offered.
  EXPECT_EQ((*dflt)->ListenIP(async::Context::Background(), "ip4", p4.addr()).error().Text(),
            "not supported by this stack");
  // The full stack is a device already: returned as it is, not started.
  auto full = newIPStack("gvisor", "bbr", {p4}, 1280);
  ASSERT_TRUE(full);
  auto dev = newWireguardDevice(*full);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->get(), full->get());
  (void)(*dev)->Close();
  (void)(*dflt)->Close();
}

// Counts closes and starts.
class CountingStack final : public ipStack {
 public:
  int closes = 0, starts = 0;
  size_t BatchSize() const override { return 1; }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  Task<Result<net::ConnPtr>> DialTCP(constant::Context, std::string, netip::AddrPort, netip::AddrPort) override {
    co_return Fail(Error("no"));
  }
  Result<net::PacketConnPtr> DialUDP(constant::Context, std::string, netip::AddrPort, netip::AddrPort) override {
    return Fail(Error("no"));
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(constant::Context, std::string, netip::AddrPort) override {
    return Fail(Error("no"));
  }
  Result<net::PacketConnPtr> ListenUDP(constant::Context, std::string, netip::AddrPort) override {
    return Fail(Error("no"));
  }
  Result<uint32_t> MTU() const override { return 1500u; }
  Result<std::string> Name() const override { return std::string("c"); }
  Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override { return 0; }
  Result<void> Start() override {
    ++starts;
    return {};
  }
  Result<size_t> Write(std::span<const std::span<const uint8_t>>, size_t) override { return 0; }
};

TEST(IPStack, WireguardDeviceAdapter) {
  auto s = std::make_shared<CountingStack>();
  auto d = newWireguardDevice(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(s->starts, 1);
  ASSERT_TRUE((*d)->Start());
  EXPECT_EQ((*d)->Events().Receive(), DeviceEvent::Up);
  EXPECT_EQ(static_cast<int>(DeviceEvent::Up), 1);
  (void)(*d)->Close();
  (void)(*d)->Close();
  EXPECT_TRUE((*d)->Events().Closed());
  EXPECT_EQ(s->closes, 2);
  EXPECT_FALSE((*d)->Events().Receive());
}

TEST(IPStack, NetDialer) {
  auto s = std::make_shared<CountingStack>();
  ipStackNetDialer d(s);
  struct Row {
    const char* network;
    const char* address;
    const char* err;
  };
  const Row rows[] = {
      {"ip4", "10.0.0.1:80", "invalid network \"ip4\""},
      {"tcp6", "[fd00::1]:80", "no"},  // reached the stack's DialTCP
      {"udp4", "10.0.0.1:53", "no"},   // reached DialUDP
      {"tcp", "example.com:80", "invalid address \"example.com:80\": "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.network);
    auto c = testing::Await(d.DialContext(async::Context::Background(), r.network, r.address));
    ASSERT_FALSE(c);
    const std::string want = r.err;
    EXPECT_EQ(c.error().Text().substr(0, want.size()), want);
  }
}

}  // namespace
}  // namespace zarvo::outbound
