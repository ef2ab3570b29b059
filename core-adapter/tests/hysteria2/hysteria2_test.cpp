// Our "hysteria2" outbound against our own "hysteria2" listener over
// loopback: plain, under Salamander, with `up` set (Brutal) and without
// (BBR), and a wrong password answered by the masquerade site; TCP flows to
// nginx through a tunnel listener and UDP flows to dnsmasq (one answer
// larger than the UDP MTU, so it travels in fragments), our server sending
// what it decodes DIRECT. The same rows go through core.start and curl on
// the mixed port, the listener running beside the core, and once with a
// node of three ports (port hopping's list, a listener on each). The masquerade
// with a real HTTP/3 client: gtlsclient gets the file site's page and
// nginx's through an http:// masquerade that keeps the client's Host, and
// a client with a wrong password meets the site's answer (502 where the
// https:// upstream cannot be reached). A realm round trip: our rendezvous
// server and our hysteria2 server registered there (coturn as the STUN
// server of both ends) beside the core, a node that knows only the realm,
// curl through the mixed port to nginx; plain and under Salamander.
#include <gtest/gtest.h>

#include <filesystem>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/udp.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/transport/hysteria2/client.h"
#include "lib/quic/io/io.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

struct Case {
  std::string name;
  std::string obfs;     // salamander password, or empty
  std::string up;       // the node's `up`, or empty (BBR)
  bool wrongPassword = false;
  bool hopping = false;  // the node names three ports, each with its own listener
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  return {{"plain"}, {"salamander", "obfs pw"}, {"brutal_up", "", "100"}, {"wrong_password", "", "", true}};
}

std::string Node(const Case& c, uint16_t port) {
  std::string s = "{name: S, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", skip-cert-verify: true, sni: hy2.test, down: 200, password: " +
                  (c.wrongPassword ? "wrong" : "secret");
  if (!c.obfs.empty()) s += ", obfs: salamander, obfs-password: " + Quote(c.obfs);
  if (!c.up.empty()) s += ", up: " + c.up;
  return s + "}";
}

std::string Server(const Case& c, uint16_t port, const std::string& site) {
  std::string s = "{name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", certificate: \"\", private-key: \"\", users: {alice: secret}";
  if (!c.obfs.empty()) s += ", obfs: salamander, obfs-password: " + Quote(c.obfs);
  if (!site.empty()) s += ", masquerade: " + Quote("file://" + site);
  return s + "}";
}

// The big TXT answer is more than a 1,197-byte UDP message holds with its
// header: it travels in fragments.
class Hysteria2Ours : public PeersSuite<Case> {
 protected:
  void SetUp() override { RequireDnsPeers(); }
};

TEST_P(Hysteria2Ours, TcpToNginxAndUdpToDnsmasq) {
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
  std::string doc = "mode: rule\nproxies:\n  - " + Node(c, server) + "\nlisteners:\n";
  for (const auto& l : {Server(c, server, ""), TunnelLine("tt", "tcp", tcp, nginx_->port),
                        TunnelLine("tu", "udp", udp, dns_), TunnelLine("tx", "udp", udpTxt, txtPort)})
    doc += "  - " + l + "\n";
  ASSERT_TRUE(Apply(doc + "rules:\n  - MATCH,DIRECT\n"));

  const std::string url = "http://127.0.0.1:" + std::to_string(tcp);
  if (c.wrongPassword) {
    auto r = pipeline::Shell("curl -sS -m 2 " + url + "/ 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
    Reset();
    return;
  }
  ExpectTunnelPages(tcp);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  EXPECT_EQ(DigBigTxt(udpTxt), direct);
  Reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, Hysteria2Ours, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// curl through the core's mixed port, the core's only route the hysteria2
// node, to our listener running beside the core.
class Hysteria2Core : public NginxPeers, public ::testing::WithParamInterface<Case> {};

TEST_P(Hysteria2Core, CurlThroughMixedPort) {
  const Case& c = GetParam();
  RequirePeers({});
  zarvo::testing::TempDir site;
  std::ofstream(site.File("index.html")) << "the masquerade site";
  std::vector<constant::InboundListenerPtr> listeners;
  std::string ports;
  for (int i = 0; i < (c.hopping ? 3 : 1); ++i) {
    const uint16_t port = zarvo::testing::FreeUdpPort();
    ports += (ports.empty() ? "" : ",") + std::to_string(port);
    auto l = linbound::ParseListener(value::ParseYAML(Server(c, port, site.path()))->AsMapping());
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
    listeners.push_back(*l);
  }
  std::string node = Node(c, c.hopping ? 0 : uint16_t(std::stoi(ports)));
  if (c.hopping) node.insert(node.size() - 1, ", ports: " + Quote(ports));
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, node));
  if (c.wrongPassword) {
    auto r = pipeline::Shell("curl -sS -m 2 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " +
                             nginx_->Url() + " 2>&1");
    EXPECT_NE(r.out, listenertest::kBody);
  } else {
    ExpectPages(static_cast<int>(mixed));
  }
  CoreOk(engine, "core.stop", "{}");
  for (auto& l : listeners) EXPECT_TRUE(l->Close());
}

INSTANTIATE_TEST_SUITE_P(Rows, Hysteria2Core,
                         ::testing::ValuesIn([] {
                           auto c = Cases();
                           c.push_back({"hopping", "obfs pw", "", false, true});
                           return c;
                         }()),
                         [](const auto& info) { return info.param.name; });

// A listener with only a masquerade site, served beside the test.
class Hysteria2Site : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("gtlsclient");
    ZARVO_REQUIRE_PROGRAM("nginx");
  }
  void Listen(const std::string& masquerade) {
    port_ = zarvo::testing::FreeUdpPort();
    const std::string line = "{name: site, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port_) +
                             ", certificate: \"\", private-key: \"\", users: {alice: secret}, masquerade: " +
                             Quote(masquerade) + "}";
    auto l = linbound::ParseListener(value::ParseYAML(line)->AsMapping());
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
    listener_ = *l;
  }
  void TearDown() override {
    if (listener_) {
      EXPECT_TRUE(listener_->Close());
    }
  }
  // gtlsclient's download of path from https://hy2.test on the listener.
  std::string Download(const std::string& path) {
    std::filesystem::create_directories(dir_.File("down"));
    const auto cmd = "timeout 30 gtlsclient -q --exit-on-all-streams-close --download=" + dir_.File("down") +
                     " 127.0.0.1 " + std::to_string(port_) + " https://hy2.test" + path + " >" +
                     dir_.File("client.log") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << zarvo::testing::ShellOutput("cat " + dir_.File("client.log"));
    auto name = path.substr(path.rfind('/') + 1);
    std::ifstream in(dir_.File("down/" + (name.empty() ? std::string("index.html") : name)));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What a Hysteria 2 client with a wrong password is told.
  std::string WrongPassword() {
    hysteria2::ClientConfig c;
    const auto to = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_));
    c.Dial = [to](async::Context) { return Dial(to); };
    c.Password = "wrong";
    auto client = std::make_shared<hysteria2::Client>(std::move(c));
    std::string out;
    zarvo::testing::Await([](std::shared_ptr<hysteria2::Client> c, std::string* out) -> async::Task<void> {
      auto ctx = async::Context::Background();
      std::string addr = "example.com:80";
      auto conn = co_await c->DialTCP(ctx, addr);
      *out = conn ? "connected" : conn.error().Text();
    }(client, &out));
    client->Close("done");
    return out;
  }
  static async::Task<Result<hysteria2::QuicConnPtr>> Dial(netip::AddrPort to) {
    auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    tlsengine::Config tls;
    tls.server_name = "hy2.test";
    tls.alpn = std::vector<std::string>{"h3"};
    tls.insecure_skip_verify = true;
    quic::ConnectionConfig q;
    q.enable_datagrams = true;
    auto d = quicio::Dial(*pc, to, tls, q);
    co_return co_await std::move(d);
  }

  zarvo::testing::TempDir dir_;
  uint16_t port_ = 0;
  constant::InboundListenerPtr listener_;
};

TEST_F(Hysteria2Site, FileSiteAndProxiedSiteForRealClients) {
  zarvo::testing::TempDir site;
  std::ofstream(site.File("index.html")) << "the masquerade site\n";
  std::ofstream(site.File("page.txt")) << "a page\n";
  Listen("file://" + site.path());
  EXPECT_EQ(Download("/"), "the masquerade site\n");
  EXPECT_EQ(Download("/page.txt"), "a page\n");
  // The file site has no /auth: a wrong password gets its 404.
  EXPECT_EQ(WrongPassword(), "authentication failed, status code: 404");
  listener_->Close();
  listener_.reset();

  zarvo::testing::TempDir web;
  uint16_t nginx = 0;
  auto peer = zarvo::testing::StartNginxServers(
      web.path(),
      [](uint16_t port) {
        return "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
               ";\n    location /base/ { return 200 \"host=$http_host uri=$request_uri\\n\"; }\n"
               "    location / { return 404; }\n  }\n";
      },
      &nginx);
  ASSERT_TRUE(peer) << "nginx did not start";
  Listen("http://127.0.0.1:" + std::to_string(nginx) + "/base");
  EXPECT_EQ(Download("/x.txt"), "host=hy2.test uri=/base/x.txt\n");
  listener_->Close();
  listener_.reset();

  // An https:// upstream that speaks no TLS: 502 for every request.
  Listen("https://127.0.0.1:" + std::to_string(nginx) + "/base");
  EXPECT_EQ(WrongPassword(), "authentication failed, status code: 502");
}

// Plain, and under Salamander (the STUN answers and punches travel below it).
class Hysteria2Realm : public NginxPeers, public ::testing::WithParamInterface<std::string> {};

TEST_P(Hysteria2Realm, CurlThroughANodeThatOnlyKnowsTheRealm) {
  RequirePeers({"turnserver"});
  const std::string obfs =
      GetParam().empty() ? "" : ", obfs: salamander, obfs-password: " + Quote(GetParam());
  zarvo::testing::TempDir peers;
  uint16_t stun = 0;
  auto turn = zarvo::testing::StartStunServer(peers.path(), &stun);
  ASSERT_TRUE(turn) << "turnserver did not start";
  auto listen = [](const std::string& line) {
    auto l = linbound::ParseListener(value::ParseYAML(line)->AsMapping());
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return constant::InboundListenerPtr();
    EXPECT_TRUE((*l)->Listen(std::make_shared<DirectTunnel>()));
    return *l;
  };
  const uint16_t realmPort = zarvo::testing::FreeTcpPort();
  auto rendezvous =
      listen("{name: realm, type: hysteria2-realm, listen: 127.0.0.1, port: " + std::to_string(realmPort) +
             ", token: rt}");
  ASSERT_TRUE(rendezvous);
  const std::string base = "http://127.0.0.1:" + std::to_string(realmPort);
  const std::string realm = "{enable: true, server-url: " + Quote(base) +
                            ", token: rt, realm-id: home, stun-servers: [" +
                            Quote("127.0.0.1:" + std::to_string(stun)) + "]}";
  auto server = listen(
      "{name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: " +
      std::to_string(zarvo::testing::FreeUdpPort()) +
      ", certificate: \"\", private-key: \"\", users: {alice: secret}, realm-opts: " + realm + obfs + "}");
  ASSERT_TRUE(server);
  // Registered once a connect comes back with an answer.
  const std::string connect =
      "curl -s -m 20 -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer rt' "
      "--data-binary '{\"addresses\":[\"127.0.0.1:9\"],\"nonce\":\"" +
      std::string(32, '0') + "\",\"obfs\":\"" + std::string(64, '0') + "\"}' " + base + "/v1/home/connect";
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return pipeline::Shell(connect).out == "200"; }));

  // The node's own address leads nowhere: only the realm finds the server.
  const std::string node =
      "{name: S, type: hysteria2, server: 127.0.0.1, port: 9, skip-cert-verify: true, "
      "sni: hy2.test, password: secret, realm-opts: " +
      realm + obfs + "}";
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, node));
  ExpectPages(static_cast<int>(mixed));
  CoreOk(engine, "core.stop", "{}");
  EXPECT_TRUE(server->Close());
  EXPECT_TRUE(rendezvous->Close());
}

INSTANTIATE_TEST_SUITE_P(Rows, Hysteria2Realm, ::testing::Values(std::string(), std::string("obfs pw")),
                         [](const auto& info) { return info.param.empty() ? "plain" : "salamander"; });

}  // namespace
}  // namespace zarvo::coreadapter
