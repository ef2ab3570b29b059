// Our "shadowquic" outbound against our own "shadowquic" listener over
// loopback: UDP in datagrams and on streams, Brutal with `up`/`down`, and
// a wrong password; TCP flows to nginx through a tunnel listener and UDP
// flows to dnsmasq through a UDP one, our server sending what it decodes
// DIRECT. A client that is no ShadowQUIC client (ngtcp2's gtlsclient) is
// relayed to the JLS upstream (ngtcp2's gtlsserver) and downloads its file
// intact: a prober meets the real site. The datagram node goes through
// core.start and curl on the mixed port too, the listener beside the core.
#include <gtest/gtest.h>

#include <filesystem>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

struct Case {
  std::string name;
  bool overStream = false;
  bool brutal = false;
  bool wrongPassword = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  return {{"datagrams"}, {"streams", true}, {"brutal", false, true}, {"wrong_password", false, false, true}};
}

std::string Node(const Case& c, uint16_t port) {
  std::string s = "{name: S, type: shadowquic, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", username: alice, password: " + (c.wrongPassword ? "wrong" : "secret") +
                  ", sni: www.example.com, udp: true";
  if (c.overStream) s += ", udp-over-stream: true";
  if (c.brutal) s += ", up: 100 Mbps, down: 100 Mbps";
  return s + "}";
}

std::string Server(uint16_t port, uint16_t upstream) {
  return "{name: sq-in, type: shadowquic, listen: 127.0.0.1, port: " + std::to_string(port) +
         ", users: [{username: alice, password: secret}], jls-upstream: {addr: \"127.0.0.1:" +
         std::to_string(upstream) + "\"}}";
}

class ShadowQuicOurs : public PeersSuite<Case> {
 protected:
  void SetUp() override { RequireDnsPeers(); }
};

TEST_P(ShadowQuicOurs, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  const uint16_t server = zarvo::testing::FreeUdpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
  std::string doc = "mode: rule\nproxies:\n  - " + Node(c, server) + "\nlisteners:\n";
  for (const auto& l : {Server(server, 9), TunnelLine("tt", "tcp", tcp, nginx_->port), TunnelLine("tu", "udp", udp, dns_)})
    doc += "  - " + l + "\n";
  ASSERT_TRUE(Apply(doc + "rules:\n  - MATCH,DIRECT\n"));
  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  if (c.wrongPassword) {
    // The server hands the attempt to the upstream, which is not there.
    auto r = pipeline::Shell("curl -sS -m 3 " + url + "/ 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
    Reset();
    return;
  }
  ExpectTunnelPages(tcp);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  Reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, ShadowQuicOurs, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// gtlsclient against our listener: handed off whole to gtlsserver, it
// downloads the upstream's file.
class ShadowQuicProbe : public PeersSuite<Case> {};

TEST_F(ShadowQuicProbe, StrangersMeetTheUpstream) {
  ZARVO_REQUIRE_PROGRAM("gtlsserver");
  ZARVO_REQUIRE_PROGRAM("gtlsclient");
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                         "-subj /CN=www.example.com -keyout " +
                         dir.path() + "/key.pem -out " + dir.path() + "/cert.pem 2>/dev/null")
                            .c_str()),
            0);
  std::filesystem::create_directories(dir.File("htdocs"));
  std::string file(150000, 0);
  for (size_t i = 0; i < file.size(); ++i) file[i] = char('a' + i * 13 % 26);
  std::ofstream(dir.File("htdocs/site.txt")) << file;
  const uint16_t upstream = zarvo::testing::FreeUdpPort();
  auto up = zarvo::testing::Peer::Start({"gtlsserver", "-q", "-d", dir.File("htdocs"), "127.0.0.1",
                                         std::to_string(upstream), dir.File("key.pem"), dir.File("cert.pem")},
                                        dir.File("upstream.log"));
  ASSERT_TRUE(up);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    return !zarvo::testing::ShellOutput("ss -Hlun 'sport = :" + std::to_string(upstream) + "'").empty() ||
           !up->Running();
  }));
  const uint16_t server = zarvo::testing::FreeUdpPort();
  ASSERT_TRUE(Apply("mode: rule\nlisteners:\n  - " + Server(server, upstream) + "\nrules:\n  - MATCH,DIRECT\n"));
  std::filesystem::create_directories(dir.File("down"));
  const auto cmd = "timeout 30 gtlsclient -q --exit-on-all-streams-close --download=" + dir.File("down") +
                   " 127.0.0.1 " + std::to_string(server) + " https://www.example.com/site.txt >" +
                   dir.File("client.log") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << zarvo::testing::ShellOutput("cat " + dir.File("client.log"));
  std::ifstream in(dir.File("down/site.txt"));
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_TRUE(got.str() == file) << got.str().size() << " bytes";
  Reset();
}

// curl through the core's mixed port, the core's only route the
// shadowquic node, to our listener running beside the core.
class ShadowQuicCore : public NginxPeers {};

TEST_F(ShadowQuicCore, CurlThroughMixedPort) {
  RequirePeers({});
  const uint16_t server = zarvo::testing::FreeUdpPort();
  auto l = linbound::ParseListener(value::ParseYAML(Server(server, 9))->AsMapping());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, Node({"core"}, server)));
  ExpectPages(static_cast<int>(mixed));
  CoreOk(engine, "core.stop", "{}");
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace zarvo::coreadapter
