// "vless" proxies with `network: xhttp` end to end against our own
// `xhttp-config` inbound in the same profile: curl through a TCP tunnel
// listener that takes the node to nginx, dig through a UDP one to dnsmasq;
// every mode, HTTP/1.1, HTTP/2 and HTTP/3, with and without TLS, download settings
// (the same server over another transport), reuse settings; nginx as the
// CDN in front; a node from a vless:// link; the real core program over
// --stdio; nghttp against the answers.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "engine/common/convert/convert.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;

constexpr const char* kXUser = "0d6e4d57-4c3c-4f59-9d34-8f7fd1f0c8a1";

class XHTTPEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    nginx_ = new Nginx();
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(zarvo::testing::MakeTestCertificate(executor::Home().path(), "localhost"));
    listener::ResetForTesting();
  }
  void TearDown() override { sstest::Reset(); }

  static inline Nginx* nginx_ = nullptr;
};

const std::string kTlsOpts = ", tls: true, servername: localhost, skip-cert-verify: true";

// A node's row: its port (which of our inbounds) and the rest of its entry.
struct NodeCase {
  const char* name;
  int port;
  std::string rest;
};

// Our inbound: plain (allow-insecure) or TLS, one XHTTP path, any mode.
std::string Inbound(const std::string& name, int port, bool tls, const std::string& xhttp) {
  const std::string certs = executor::Home().path();
  std::string s = "  - {name: " + name + ", type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", users: [{username: u, uuid: " + kXUser + "}]";
  s += tls ? ", certificate: " + certs + "/localhost.crt, private-key: " + certs + "/localhost.key"
           : ", allow-insecure: true";
  return s + ", xhttp-config: " + xhttp + "}\n";
}

TEST_F(XHTTPEndToEnd, OursToOursEveryMode) {
  zarvo::testing::TempDir logs;
  uint16_t dns = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  // The TLS listener serves HTTP/3 on the UDP port of the same number.
  const int plain = zarvo::testing::FreeTcpPort(), tls = zarvo::testing::FreeTcpUdpPort();
  const std::string listeners =
      Inbound("x-plain", plain, false, "{path: /x}") + Inbound("x-tls", tls, true, "{path: /x}");
  const NodeCase cases[] = {
      {"packet-up h2c", plain, ", xhttp-opts: {path: /x, mode: packet-up}"},
      {"packet-up http/1.1", plain, ", alpn: [http/1.1], xhttp-opts: {path: /x, mode: packet-up}"},
      {"stream-up h2c", plain, ", xhttp-opts: {path: /x, mode: stream-up}"},
      {"stream-one http/1.1", plain, ", alpn: [http/1.1], xhttp-opts: {path: /x, mode: stream-one}"},
      {"stream-one h2 over TLS", tls, kTlsOpts + ", xhttp-opts: {path: /x, mode: stream-one}"},
      {"packet-up h2 over TLS, auto", tls, kTlsOpts + ", xhttp-opts: {path: /x}"},
      {"stream-up http/1.1 over TLS", tls,
       kTlsOpts + ", alpn: [http/1.1], xhttp-opts: {path: /x, mode: stream-up}"},
      // Download settings reach the same server over another transport.
      {"stream-up, download over http/1.1", tls,
       kTlsOpts + ", xhttp-opts: {path: /x, mode: stream-up, download-settings: {alpn: [http/1.1]}}"},

      // HTTP/3 over QUIC to the TLS listener's UDP port.
      {"stream-one h3", tls, kTlsOpts + ", alpn: [h3], xhttp-opts: {path: /x, mode: stream-one}"},
      {"stream-up h3", tls, kTlsOpts + ", alpn: [h3], xhttp-opts: {path: /x, mode: stream-up}"},
      {"packet-up h3", tls, kTlsOpts + ", alpn: [h3], xhttp-opts: {path: /x, mode: packet-up}"},
      {"packet-up h3, reuse", tls,
       kTlsOpts +
           ", alpn: [h3], xhttp-opts: {path: /x, mode: packet-up, reuse-settings: {max-connections: '1'}}"},
      {"stream-up h3, download over h2", tls,
       kTlsOpts + ", alpn: [h3], xhttp-opts: {path: /x, mode: stream-up, download-settings: {alpn: [h2]}}"},
      {"packet-up, reuse", plain,
       ", xhttp-opts: {path: /x, mode: packet-up, reuse-settings: {max-connections: '2', "
       "h-max-request-times: "
       "'4-8'}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
    const std::string node = "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(c.port) +
                             ", uuid: " + kXUser + ", udp: true, network: xhttp" + c.rest + "}";
    std::string doc = "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n" + listeners + "  - " +
                      sstest::TunnelLine("t-tcp", "tcp", tcp, nginx_->port) + "\n  - " +
                      sstest::TunnelLine("t-udp", "udp", udp, dns) + "\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(sstest::Apply(doc));
    for (int i = 0; i < 2; ++i) {
      auto r = pipeline::Curl({"http://127.0.0.1:" + std::to_string(tcp) + "/"});
      EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
    }
    auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(udp) +
                                           " +time=5 +tries=3 +short zarvo.test A");
    EXPECT_EQ(out, "192.0.2.44\n");
  }
}

// nginx as the CDN in front of our inbounds: TLS with h2 and http/1.1
// towards the client, HTTP/1.1 towards our server; packet-up with nginx's
// default buffering, the stream modes with buffering off both ways.
TEST_F(XHTTPEndToEnd, ThroughNginx) {
  const int packet = zarvo::testing::FreeTcpPort(), stream = zarvo::testing::FreeTcpPort();
  const std::string home = executor::Home().path();
  zarvo::testing::TempDir dir;
  std::unique_ptr<zarvo::testing::Peer> front;
  int cdn = 0;
  for (int attempt = 0; attempt < 3 && !front; ++attempt) {
    cdn = zarvo::testing::FreeTcpPort();
    const std::string proxy = "proxy_http_version 1.1; proxy_set_header Connection \"\"; ";
    const std::string servers =
        "server { listen 127.0.0.1:" + std::to_string(cdn) + " ssl http2; ssl_certificate " + home +
        "/localhost.crt; ssl_certificate_key " + home +
        "/localhost.key;\n"
        "  location /x { " +
        proxy + "proxy_pass http://127.0.0.1:" + std::to_string(packet) +
        "; }\n"
        "  location /s { " +
        proxy + "proxy_request_buffering off; proxy_buffering off; proxy_pass http://127.0.0.1:" +
        std::to_string(stream) + "; }\n}\n";
    std::ofstream(dir.File("nginx.conf")) << zarvo::testing::NginxConfig(dir.path(), servers);
    auto p = zarvo::testing::Peer::Start(
        {"nginx", "-p", dir.path() + "/", "-c", dir.File("nginx.conf"), "-e", dir.File("error.log")});
    if (p && zarvo::testing::WaitForTcpPort(cdn, std::chrono::seconds(5)) && p->Running())
      front = std::make_unique<zarvo::testing::Peer>(std::move(*p));
  }
  ASSERT_TRUE(front) << "the nginx front did not start";
  const std::string listeners =
      Inbound("x-packet", packet, false, "{path: /x}") + Inbound("x-stream", stream, false, "{path: /s}");
  const std::string tls = ", tls: true, servername: localhost, skip-cert-verify: true";
  const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"packet-up h2", ", xhttp-opts: {path: /x, mode: packet-up}"},
      {"packet-up http/1.1", ", alpn: [http/1.1], xhttp-opts: {path: /x, mode: packet-up}"},
      {"stream-up h2", ", xhttp-opts: {path: /s, mode: stream-up}"},
      {"stream-up http/1.1", ", alpn: [http/1.1], xhttp-opts: {path: /s, mode: stream-up}"},
      {"stream-one h2", ", xhttp-opts: {path: /s, mode: stream-one}"},
      // Uploads straight to our listener in the clear, the download through
      // the CDN over TLS.
      {"stream-up, download through the CDN",
       ", xhttp-opts: {path: /s, mode: stream-up, download-settings: {port: " + std::to_string(cdn) + tls +
           "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int tcp = zarvo::testing::FreeTcpPort();
    const bool split = std::string_view(c.name).find("download") != std::string_view::npos;
    const std::string node =
        "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(split ? stream : cdn) +
        ", uuid: " + kXUser + (split ? "" : tls) + ", network: xhttp" + c.rest + "}";
    std::string doc = "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n" + listeners + "  - " +
                      sstest::TunnelLine("t-tcp", "tcp", tcp, nginx_->port) + "\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(sstest::Apply(doc));
    auto r = pipeline::Curl({"http://127.0.0.1:" + std::to_string(tcp) + "/"});
    EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
  }
}

// The real core program over --stdio: core.start with a profile whose only
// route is the node, curl from its mixed port to nginx; our inbounds run in
// this process. Each mode, one with download settings, one with reuse
// settings.
TEST_F(XHTTPEndToEnd, CurlThroughTheCoreProgram) {
  const int plain = zarvo::testing::FreeTcpPort(), tls = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(sstest::Apply("mode: rule\nlisteners:\n" + Inbound("x-plain", plain, false, "{path: /x}") +
                            Inbound("x-tls", tls, true, "{path: /x}") + "rules:\n  - MATCH,DIRECT\n"));
  const NodeCase cases[] = {
      {"stream-one h2 over TLS", tls, kTlsOpts + ", xhttp-opts: {path: /x, mode: stream-one}"},
      // The download on a transport of its own to the same server.
      {"stream-up h2 over TLS, download over http/1.1", tls,
       kTlsOpts + ", xhttp-opts: {path: /x, mode: stream-up, download-settings: {alpn: [http/1.1]}}"},
      {"packet-up h2c, reuse", plain,
       ", xhttp-opts: {path: /x, mode: packet-up, reuse-settings: {max-connections: '2'}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarvo::testing::TempDir data;
    testing::StdioCore core(data.path());
    const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
    const uint16_t dnsPort = zarvo::testing::FreeTcpUdpPort();
    core.Call("settings.set",
              "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dnsPort) + "\"}}}");
    const std::string node = "{name: S, type: vless, server: 127.0.0.1, port: " + std::to_string(c.port) +
                             ", uuid: " + kXUser + ", network: xhttp" + c.rest + "}";
    const std::string profile = "proxies:\n  - " + node + "\nrules:\n  - MATCH,S\n";
    value::Value reply = core.Call(
        "core.start", "{\"config\":" + sstest::Quote(profile) + ",\"port\":" + std::to_string(mixed) + "}");
    ASSERT_TRUE(reply["ok"].IsBool() && reply["ok"].AsBool()) << value::ToJSON(reply).value_or("?");
    for (int i = 0; i < 2; ++i) {
      auto r = pipeline::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(mixed), nginx_->Url()});
      EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
    }
    core.Call("core.stop");
  }
}

// nghttp (HTTP/2 over TLS, ALPN h2) against the TLS inbound's answers: the
// status and text of each error, and a packet taken.
TEST_F(XHTTPEndToEnd, NghttpAnswerTableOverTLS) {
  ZARVO_REQUIRE_PROGRAM("nghttp");
  const int tls = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(sstest::Apply("mode: rule\nlisteners:\n" + Inbound("x-tls", tls, true, "{path: /x}") +
                            "rules:\n  - MATCH,DIRECT\n"));
  zarvo::testing::TempDir dir;
  std::ofstream(dir.File("data")) << "hello";
  const std::string base = "https://127.0.0.1:" + std::to_string(tls);
  const std::string pad = "?x_padding=" + std::string(200, 'X');
  const struct {
    const char* name;
    std::string path;
    bool post;
    std::string status, text;
  } cases[] = {
      {"wrong path", "/y/abc" + pad, false, "404", "404 page not found"},
      {"short padding", "/x/abc/0?x_padding=XX", true, "400", "invalid xpadding"},
      {"seq not a number", "/x/abc/one" + pad, true, "400", "invalid xhttp seq"},
      {"GET without session", "/x/" + pad, false, "404", "404 page not found"},
      {"a packet", "/x/abc/1" + pad, true, "200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = zarvo::testing::ShellOutput(
        "timeout 20 nghttp -v " + (c.post ? "-d " + dir.File("data") + " " : std::string()) + "'" + base +
        c.path + "' 2>&1");
    EXPECT_NE(out.find("The negotiated protocol: h2"), std::string::npos) << out;
    EXPECT_NE(out.find(":status: " + c.status), std::string::npos) << out;
    if (!c.text.empty()) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
  }
}

// A vless:// link with type=xhttp and an `extra` carrying xmux and
// download settings (the same server, a transport of its own), through the
// share-link converter into a node.
TEST_F(XHTTPEndToEnd, NodeFromVlessLink) {
  const int plain = zarvo::testing::FreeTcpPort();
  const std::string extra =
      R"({"xmux":{"maxConnections":2,"hKeepAlivePeriod":20},"downloadSettings":{"address":"127.0.0.1","port":)" +
      std::to_string(plain) + R"(,"xhttpSettings":{"path":"/x"}}})";
  const std::string link =
      "vless://" + std::string(kXUser) + "@127.0.0.1:" + std::to_string(plain) +
      "?encryption=none&type=xhttp&path=%2Fx&mode=stream-up&extra=" + url::QueryEscape(extra) + "#Link";
  auto proxies = convert::ConvertsV2Ray(link);
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 1u);
  value::Mapping node = (*proxies)[0];
  node.Set("name", std::string("S"));
  auto text = value::ToJSON(value::Value(std::move(node)));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("download-settings"), std::string::npos) << *text;
  const int tcp = zarvo::testing::FreeTcpPort();
  std::string doc = "mode: rule\nproxies:\n  - " + *text + "\nlisteners:\n" +
                    Inbound("x-plain", plain, false, "{path: /x}") + "  - " +
                    sstest::TunnelLine("t-tcp", "tcp", tcp, nginx_->port) + "\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(sstest::Apply(doc));
  auto r = pipeline::Curl({"http://127.0.0.1:" + std::to_string(tcp) + "/"});
  EXPECT_EQ(r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit), kBody);
}

}  // namespace
}  // namespace zarvo::coreadapter
