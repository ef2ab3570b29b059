// Our "tuic" outbound against our own "tuic" listener over loopback, both
// versions on one port: each UDP relay mode, UDP over a stream in both
// framings, version 4's fast open, a wrong password and a wrong token;
// TCP flows to nginx through a tunnel listener and UDP flows to dnsmasq
// (one answer large enough to travel in fragments), our server sending
// what it decodes DIRECT. One row goes through core.start and curl on the
// mixed port.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

constexpr const char* kUUID = "5a1e6b74-3a83-4c4b-9a4e-8cd6fdb2fb5a";

struct Case {
  std::string name;
  std::string relayMode;  // "" or "quic"
  int udpOverStream = 0;
  bool wrongPassword = false;
  bool v4 = false, fastOpen = false;
  bool reduceRtt = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  return {
      {"native", ""},
      {"quic_streams", "quic"},
      {"udp_over_stream_1", "", 1},
      {"udp_over_stream_2", "", 2},
      {"reduce_rtt", "", 0, false, false, false, true},
      {"wrong_password", "", 0, true},
      {"v4_native", "", 0, false, true},
      {"v4_quic_streams_fast_open", "quic", 0, false, true, true},
      {"v4_udp_over_stream_2", "", 2, false, true},
      {"v4_wrong_token", "", 0, true, true},
  };
}

std::string TuicNode(const Case& c, uint16_t port) {
  std::string s = "{name: S, type: tuic, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", skip-cert-verify: true, sni: tuic.test";
  if (c.v4) {
    s += c.wrongPassword ? ", token: wrong" : ", token: tok";
    if (c.fastOpen) s += ", fast-open: true";
  } else {
    s += std::string(", uuid: ") + kUUID + (c.wrongPassword ? ", password: wrong" : ", password: secret");
  }
  if (!c.relayMode.empty()) s += ", udp-relay-mode: " + c.relayMode;
  if (c.reduceRtt) s += ", reduce-rtt: true";
  if (c.udpOverStream)
    s += ", udp-over-stream: true, udp-over-stream-version: " + std::to_string(c.udpOverStream);
  return s + "}";
}

std::string TuicServer(uint16_t port) {
  return "{name: tuic-in, type: tuic, listen: 127.0.0.1, port: " + std::to_string(port) +
         ", certificate: \"\", private-key: \"\", token: [tok], users: {" + kUUID + ": secret}}";
}

class TuicOurs : public PeersSuite<Case> {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
  }
};

TEST_P(TuicOurs, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  zarvo::testing::TempDir logs;
  uint16_t txtPort = 0;
  auto txt = zarvo::testing::StartDnsmasq(BigTxtRecord(), &txtPort, logs.File("txt.log"));
  ASSERT_TRUE(txt) << "dnsmasq did not start";
  const std::string direct = DigBigTxt(txtPort);
  ASSERT_NE(direct.find(std::string(226, 'e')), std::string::npos) << direct;

  const uint16_t server = zarvo::testing::FreeUdpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort(),
            udpTxt = zarvo::testing::FreeTcpUdpPort();
  std::string doc = "mode: rule\nproxies:\n  - " + TuicNode(c, server) + "\nlisteners:\n";
  for (const auto& l : {TuicServer(server), TunnelLine("tt", "tcp", tcp, nginx_->port),
                        TunnelLine("tu", "udp", udp, dns_), TunnelLine("tx", "udp", udpTxt, txtPort)})
    doc += "  - " + l + "\n";
  ASSERT_TRUE(Apply(doc + "rules:\n  - MATCH,DIRECT\n"));

  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  if (c.wrongPassword) {
    // The server closes the connection: the flow fails on the client's side.
    auto r = pipeline::Shell("curl -sS -m 5 " + url + "/ 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
    Reset();
    return;
  }
  ExpectTunnelPages(tcp);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  // Version 4 does not cut packets: the large answer is for version 5.
  if (!c.v4) {
    EXPECT_EQ(DigBigTxt(udpTxt), direct);
  }
  Reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, TuicOurs, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// curl through the core's mixed port, the core's only route the tuic
// node, to our listener running beside the core.
class TuicCore : public NginxPeers {};

TEST_F(TuicCore, CurlThroughMixedPort) {
  RequirePeers({});
  const uint16_t server = zarvo::testing::FreeUdpPort();
  auto l = linbound::ParseListener(value::ParseYAML(TuicServer(server))->AsMapping());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, TuicNode({"core"}, server)));
  ExpectPages(static_cast<int>(mixed));
  // A diagnosis of the node dials a QUIC copy of it and names the server
  // as the peer that answered its packets.
  CoreOk(engine, "core.nodeDiagnosis",
         "{\"name\":\"S\",\"requestId\":\"quic-1\",\"url\":\"" + nginx_->Url() + "\"}");
  value::Value last;
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    last = CoreOk(engine, "core.diagnosisProgress", R"({"requestId":"quic-1"})");
    return last.IsMapping() && last["status"].IsString() && last["status"].AsString() != "running";
  }));
  const std::string report = value::ToJSON(last).value_or("?");
  EXPECT_EQ(last["status"].AsString(), "success") << report;
  const value::Value* tls = nullptr;
  for (const auto& step : last["steps"].AsSequence())
    if (step["id"].IsString() && step["id"].AsString() == "node_tls") tls = &step;
  ASSERT_NE(tls, nullptr) << report;
  EXPECT_EQ((*tls)["status"].AsString(), "ok") << report;
  EXPECT_EQ((*tls)["message"].AsString(), "已在本次新建的 QUIC 会话上收到测试应答，TLS 1.3 握手已完成") << report;
  EXPECT_EQ((*tls)["handshakeAddress"].AsString(), "127.0.0.1:" + std::to_string(server)) << report;
  CoreOk(engine, "core.stop", "{}");
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace zarvo::coreadapter
