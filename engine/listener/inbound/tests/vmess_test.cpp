// The vmess entry through the listener parser: the server record field for
// field, Equal (an absent TLS-mirror enrolment is not an empty one), and
// Listen over mKCP, whose addresses are UDP ones.
#include "engine/listener/inbound/vmess.h"

#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"
#include "tests/support/log_capture.h"

namespace zarvo::linbound {
namespace {

Result<std::shared_ptr<Vmess>> ParseVmessEntry(const std::string& extra) {
  auto v = value::ParseYAML("name: vm\ntype: vmess\n" + extra);
  if (!v) return Fail(v.error());
  auto l = ParseListener(v->AsMapping());
  if (!l) return Fail(l.error());
  return std::dynamic_pointer_cast<Vmess>(*l);
}

TEST(VmessEntry, ParsesIntoTheServerRecord) {
  auto t = ParseVmessEntry(
      "port: 10086\nusers: [{username: a, uuid: u1, alterId: 4}, {uuid: u2, alterId: 0}]\nws-path: /w\n"
      "grpc-service-name: g\ncertificate: c\nprivate-key: k\nclient-auth-type: request\nech-key: e\n"
      "reality-config: {dest: d, private-key: rk, short-id: [ab], server-names: [s]}\n"
      "tlsmirror-config: {primary-key: pk, dest: md, explicit-nonce-ciphersuites: [4865, 49195], "
      "defer-instance-derived-write-time: {base-nanoseconds: 5, uniform-random-multiplier-nanoseconds: 6}, "
      "transport-layer-padding: {enabled: true}, connection-enrolment: {primary-ingress-outbound: in}, "
      "sequence-watermarking-enabled: true}\n"
      "mekya-config: {enable: true, url: 'http://m/', h2-pool-size: 3, packet-writing-buffer: 9, kcp: {mtu: "
      "1200}}\n"
      "mkcp-config: {enable: true, mtu: 1300, tti: 20, uplink-capacity: 7, downlink-capacity: 8, congestion: "
      "true, write-buffer: 1, read-buffer: 2, seed: s, header: utp}\n"
      "mux-option: {padding: true}\n");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(*t);
  const sing_vmess::VmessServer& s = (*t)->Server();
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Listen, "0.0.0.0:10086");
  ASSERT_EQ(s.Users.size(), 2u);
  EXPECT_EQ(s.Users[0].Username, "a");
  EXPECT_EQ(s.Users[0].UUID, "u1");
  EXPECT_EQ(s.Users[0].AlterID, 4);
  // No name and alter id 0: an empty name, not a made-up one.
  EXPECT_EQ(s.Users[1].Username, "");
  EXPECT_EQ(s.Users[1].AlterID, 0);
  EXPECT_EQ(s.WsPath, "/w");
  EXPECT_EQ(s.GrpcServiceName, "g");
  EXPECT_EQ(s.Certificate, "c");
  EXPECT_EQ(s.ClientAuthType, "request");
  EXPECT_EQ(s.EchKey, "e");
  EXPECT_EQ(s.RealityConfig.PrivateKey, "rk");
  const auto& m = s.TLSMirrorConfig;
  EXPECT_EQ(m.PrimaryKey, "pk");
  EXPECT_EQ(m.Dest, "md");
  EXPECT_EQ(m.ExplicitNonceCiphersuites, (std::vector<uint16_t>{4865, 49195}));
  EXPECT_EQ(m.DeferInstanceDerivedWriteTime.BaseNanoseconds, 5u);
  EXPECT_EQ(m.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds, 6u);
  EXPECT_TRUE(m.TransportLayerPadding.Enabled);
  ASSERT_TRUE(m.ConnectionEnrolment);
  EXPECT_EQ(m.ConnectionEnrolment->PrimaryIngressOutbound, "in");
  EXPECT_TRUE(m.SequenceWatermarkingEnabled);
  EXPECT_TRUE(s.MekyaConfig.Enable);
  EXPECT_EQ(s.MekyaConfig.URL, "http://m/");
  EXPECT_EQ(s.MekyaConfig.H2PoolSize, 3);
  EXPECT_EQ(s.MekyaConfig.PacketWritingBuffer, 9);
  EXPECT_EQ(s.MekyaConfig.KCP.MTU, 1200u);
  EXPECT_TRUE(s.MKCPConfig.Enable);
  EXPECT_EQ(s.MKCPConfig.MTU, 1300u);
  EXPECT_EQ(s.MKCPConfig.TTI, 20u);
  EXPECT_EQ(s.MKCPConfig.UplinkCapacity, 7u);
  EXPECT_EQ(s.MKCPConfig.DownlinkCapacity, 8u);
  EXPECT_TRUE(s.MKCPConfig.Congestion);
  EXPECT_EQ(s.MKCPConfig.ReadBuffer, 2u);
  EXPECT_EQ(s.MKCPConfig.Header, "utp");
  EXPECT_TRUE(s.MuxOption.Padding);

  auto missing = ParseVmessEntry("port: 1\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "'' has unset fields: users");
  auto noID = ParseVmessEntry("port: 1\nusers: [{username: a}]\n");
  ASSERT_FALSE(noID);
  EXPECT_NE(noID.error().Text().find("uuid"), std::string::npos) << noID.error().Text();
}

TEST(VmessEntry, EqualComparesRecords) {
  auto cfg = [](const std::string& extra) {
    auto t = ParseVmessEntry("users: [{uuid: u}]\n" + extra);
    EXPECT_TRUE(t) << extra;
    return (*t)->Config();
  };
  EXPECT_TRUE(cfg("ws-path: /a")->Equal(*cfg("ws-path: /a\nlisten: 0.0.0.0")));
  EXPECT_FALSE(cfg("ws-path: /a")->Equal(*cfg("ws-path: /b")));
  EXPECT_FALSE(cfg("")->Equal(*cfg("mkcp-config: {enable: true}")));
  // An absent enrolment is null; one with empty texts is a record.
  EXPECT_FALSE(cfg("tlsmirror-config: {primary-key: k}")
                   ->Equal(*cfg("tlsmirror-config: {primary-key: k, connection-enrolment: {}}")));
}

TEST(VmessEntry, ListensOverMkcpOnUdp) {
  zarvo::testing::LogCapture log;
  auto t = ParseVmessEntry("listen: 127.0.0.1\nport: 0\nusers: [{uuid: u}]\nmkcp-config: {enable: true}\n");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE((*t)->Listen(nullptr));
  const std::string addr = (*t)->Address();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_TRUE(log.Has("Vmess[vm] proxy listening at: " + addr));
  EXPECT_TRUE((*t)->Close());
}

}  // namespace
}  // namespace zarvo::linbound
