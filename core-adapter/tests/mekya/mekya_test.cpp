// "vmess" proxies with `network: mekya` end to end. Our VMess server with
// `mekya-config` runs in this process (a `listeners:` entry sending what it
// decodes DIRECT); the real core program, started over --stdio with a
// profile whose only route is the node, takes curl from its mixed port to
// nginx through it; dig asks dnsmasq through a `tunnels:` UDP forward
// naming the node (VMess UDP over mekya). Cleartext HTTP/2, HTTP/2 and
// HTTP/1.1 over TLS, a pool of HTTP/2 transports, and nginx as a CDN in
// front (TLS with h2 and http/1.1 towards the client, HTTP/1.1 towards
// our server); a server whose mekya settings are all left out.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

constexpr const char* kUser = "5a0e3b8c-2f4d-4e61-9b7a-1c2d3e4f5a6b";

const std::string kServerMekya =
    "max-write-duration-ms: 3000, packet-writing-buffer: 512, max-simultaneous-write-connection: 8";

struct Row {
  std::string name;
  bool tls = false;  // our server behind certificate TLS
  bool cdn = false;  // the node goes to the nginx front instead
  std::string node;  // extra keys of the proxy entry
  std::string server = kServerMekya;  // extra keys of the server's mekya-config
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string kNodeTLS = ", tls: true, servername: localhost, skip-cert-verify: true";
const std::string kMekya = "max-write-delay: 5, polling-interval-initial: 100";

std::vector<Row> Rows() {
  return {
      {"h2c", false, false, ", mekya-opts: {" + kMekya + "}"},
      {"tls_h2", true, false, kNodeTLS + ", mekya-opts: {" + kMekya + "}"},
      // The HTTP/2 transport's first connection negotiates HTTP/1.1 and is
      // handed to the HTTP/1.1 transport.
      {"tls_http11", true, false, kNodeTLS + ", alpn: [http/1.1], mekya-opts: {" + kMekya + "}"},
      {"tls_h2_pool", true, false, kNodeTLS + ", mekya-opts: {h2-pool-size: 3, " + kMekya + "}"},
      {"cdn_h2", false, true, kNodeTLS + ", mekya-opts: {" + kMekya + "}"},
      {"cdn_http11", false, true, kNodeTLS + ", alpn: [http/1.1], mekya-opts: {" + kMekya + "}"},
      // The server's mekya settings all left out.
      {"h2c_server_defaults", false, false, ", mekya-opts: {" + kMekya + "}", ""},
  };
}

std::string ServerLine(uint16_t port, bool tls, const std::string& mekya) {
  const std::string home = executor::Home().path();
  std::string s = "{name: vm-mekya, type: vmess, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", users: [{username: m, uuid: " + kUser + ", alterId: 0}]" +
                  ", mekya-config: {enable: true" + (mekya.empty() ? "" : ", " + mekya) + "}";
  if (tls) s += ", certificate: " + home + "/localhost.crt, private-key: " + home + "/localhost.key";
  return s + "}";
}

std::string NodeLine(uint16_t port, const std::string& extra) {
  return "{name: S, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUser +
         ", alterId: 0, cipher: auto, udp: true, network: mekya" + extra + "}";
}

value::Value Data(const value::Value& reply) {
  EXPECT_TRUE(reply["ok"].IsBool() && reply["ok"].AsBool()) << value::ToJSON(reply).value_or("?");
  return reply["data"];
}

class MekyaEndToEnd : public PeersSuite<Row> {
 protected:
  static void SetUpTestSuite() {
    PeersSuite<Row>::SetUpTestSuite();
    if (!nginx_ || !zarvo::testing::FindProgram("openssl")) return;
    if (!zarvo::testing::MakeTestCertificate(executor::Home().path(), "localhost")) return;
    certs_ = true;
  }
  void SetUp() override {
    for (const char* p : {"nginx", "dnsmasq", "dig", "curl", "openssl"}) ZARVO_REQUIRE_PROGRAM(p);
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
    ASSERT_TRUE(certs_) << "no test certificate";
  }
  void TearDown() override { Reset(); }

  // nginx terminating TLS (h2 and http/1.1) in front of our server, which it
  // reaches over HTTP/1.1 with the responses streamed.
  bool StartFront(uint16_t backend) {
    const std::string home = executor::Home().path();
    for (int attempt = 0; attempt < 3; ++attempt) {
      front_port_ = zarvo::testing::FreeTcpPort();
      const std::string servers = "server { listen 127.0.0.1:" + std::to_string(front_port_) +
                                  " ssl http2; ssl_certificate " + home +
                                  "/localhost.crt; ssl_certificate_key " + home +
                                  "/localhost.key;\n"
                                  "  location / { proxy_http_version 1.1; proxy_set_header Connection \"\"; "
                                  "proxy_buffering off; proxy_pass http://127.0.0.1:" +
                                  std::to_string(backend) + "; }\n}\n";
      std::ofstream(front_dir_.File("nginx.conf")) << zarvo::testing::NginxConfig(front_dir_.path(), servers);
      auto p =
          zarvo::testing::Peer::Start({"nginx", "-p", front_dir_.path() + "/", "-c",
                                       front_dir_.File("nginx.conf"), "-e", front_dir_.File("error.log")});
      if (p && zarvo::testing::WaitForTcpPort(front_port_, std::chrono::seconds(5)) && p->Running()) {
        front_.emplace(std::move(*p));
        return true;
      }
    }
    return false;
  }

  static inline bool certs_ = false;
  zarvo::testing::TempDir front_dir_;
  std::optional<zarvo::testing::Peer> front_;
  uint16_t front_port_ = 0;
};

TEST_P(MekyaEndToEnd, CurlThroughTheCoreAndDigThroughATunnel) {
  const Row& r = GetParam();
  const uint16_t port = zarvo::testing::FreeTcpPort();
  const std::string server = ServerLine(port, r.tls, r.server);
  ASSERT_TRUE(Apply("mode: rule\nlisteners:\n  - " + server + "\nrules:\n  - MATCH,DIRECT\n"));
  if (r.cdn) {
    ASSERT_TRUE(StartFront(port)) << "the nginx front did not start";
  }
  const std::string node = NodeLine(r.cdn ? front_port_ : port, r.node);

  {
    zarvo::testing::TempDir data;
    testing::StdioCore core(data.path());
    const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
    const uint16_t dnsPort = zarvo::testing::FreeTcpUdpPort();
    Data(core.Call("settings.set",
                   "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dnsPort) + "\"}}}"));
    const std::string profile = "proxies:\n  - " + node + "\nrules:\n  - MATCH,S\n";
    value::Value s = Data(core.Call(
        "core.start", "{\"config\":" + Quote(profile) + ",\"port\":" + std::to_string(mixed) + "}"));
    ASSERT_TRUE(s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running")
        << value::ToJSON(s).value_or("?");
    const std::string proxy = "-x socks5h://127.0.0.1:" + std::to_string(mixed) + " ";
    for (int i = 0; i < 2; ++i) {
      auto small = pipeline::Shell("curl -sS -m 30 " + proxy + nginx_->Url() + " 2>&1");
      EXPECT_EQ(small.out, listenertest::kBody) << "curl exit " << small.exit;
    }
    auto big = pipeline::Shell("curl -sS -m 60 " + proxy + nginx_->Url("127.0.0.1", "/big") + " 2>&1");
    EXPECT_TRUE(big.out == *big_) << "curl exit " << big.exit << ", " << big.out.size()
                                  << " bytes: " << big.out.substr(0, 200);
    Data(core.Call("core.stop"));
  }

  // UDP: the node in a `tunnels:` forward to dnsmasq (a core.start profile
  // keeps no `tunnels:`, so the engine applies it here, beside our server).
  const int udp = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(Apply("mode: rule\nproxies:\n  - " + node + "\nlisteners:\n  - " + server +
                    "\ntunnels:\n  - {network: [udp], address: 127.0.0.1:" + std::to_string(udp) +
                    ", target: 127.0.0.1:" + std::to_string(dns_) +
                    ", proxy: S}\nrules:\n  - MATCH,DIRECT\n"));
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, MekyaEndToEnd, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::coreadapter
