// The WebSocket transport against v2ray and nginx on loopback:
//  - our client -> v2ray's dokodemo-door inbound with ws streamSettings
//    (plain and with TLS on v2ray's side) -> nginx; a page comes back;
//  - the same through nginx as a WebSocket reverse proxy in front of v2ray,
//    and in front of our server half;
//  - v2ray's freedom outbound with ws streamSettings -> our server half ->
//    nginx, driven by curl against v2ray's dokodemo-door port.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/transport/vmess/tests/ws_support.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::vmess {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::zarvo::testing::Await;
using ::zarvo::testing::ShellOutput;

// nginx with the given server blocks; `listen` is filled with a fresh port
// per attempt through the {port} mark.
std::optional<zarvo::testing::Peer> StartNginx(const zarvo::testing::TempDir& conf,
                                               const std::string& servers, uint16_t* port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = zarvo::testing::FreeTcpPort();
    std::string s = servers;
    for (size_t at; (at = s.find("{port}")) != std::string::npos;) s.replace(at, 6, std::to_string(*port));
    std::ofstream(conf.File("nginx.conf")) << zarvo::testing::NginxConfig(conf.path(), s);
    auto p = zarvo::testing::Peer::Start(
        {"nginx", "-p", conf.path() + "/", "-c", conf.File("nginx.conf"), "-e", conf.File("error.log")});
    if (p && zarvo::testing::WaitForTcpPort(*port, 5s) && p->Running()) return p;
  }
  return std::nullopt;
}

// A v2ray configuration: one dokodemo-door inbound on port forwarding to
// 127.0.0.1:target with the given streamSettings (none when empty), and one
// freedom outbound with the given settings and streamSettings.
std::string V2rayConfig(uint16_t port, uint16_t target, const std::string& in_stream,
                        const std::string& out_settings = "{}", const std::string& out_stream = "") {
  std::string in = R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                   R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
                   std::to_string(target) + R"(, "network": "tcp"})";
  if (!in_stream.empty()) in += R"(, "streamSettings": )" + in_stream;
  std::string out = R"({"protocol": "freedom", "settings": )" + out_settings;
  if (!out_stream.empty()) out += R"(, "streamSettings": )" + out_stream;
  return R"({"log": {"loglevel": "warning"}, "inbounds": [)" + in + R"(}], "outbounds": [)" + out + "}]}";
}

std::string WsInbound(uint16_t port, uint16_t target, const std::string& tls_dir) {
  std::string security;
  if (!tls_dir.empty())
    security = R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + tls_dir +
               R"(/cert.pem", "keyFile": ")" + tls_dir + R"(/key.pem"}]})";
  return V2rayConfig(port, target, R"({"network": "ws", "wsSettings": {"path": "/ws"})" + security + "}");
}

struct Interop : ::testing::Test {
  zarvo::testing::TempDir www, web_conf, v2_dir;
  std::optional<zarvo::testing::Peer> web;
  uint16_t web_port = 0;
  const std::string body = std::string(300000, 'w') + "end-of-page";

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("v2ray");
    std::ofstream(www.File("index.html")) << body;
    auto p = StartNginx(web_conf, "server { listen 127.0.0.1:{port}; root " + www.path() + "; }", &web_port);
    ASSERT_TRUE(p);
    web.emplace(std::move(*p));
  }

  // A GET for the page through a client stream; the whole answer.
  static Task<std::string> Fetch(ConnPtr c) {
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: site\r\n\r\n";
    if (!co_await c->Write(Bytes(req))) co_return "";
    std::string got = co_await ReadAll(c);
    c->Close();
    co_return got;
  }

  // Our client over TCP to port, with cfg.
  std::string FetchVia(uint16_t port, WebsocketConfig cfg) {
    return Await([](uint16_t port, WebsocketConfig cfg) -> Task<std::string> {
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!tcp) co_return "dial: " + tcp.error().Text();
      auto ctx = async::Context::Background();
      auto ws = co_await StreamWebsocketConn(ctx, *tcp, cfg);
      if (!ws) {
        (*tcp)->Close();
        co_return "upgrade: " + ws.error().Text();
      }
      co_return co_await Fetch(*ws);
    }(port, std::move(cfg)));
  }

  void ExpectPage(const std::string& got) {
    // nginx's answer and nothing before it (a peer's own head skipped).
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 200);
    EXPECT_NE(got.substr(0, got.find("\r\n\r\n")).find("Server: nginx"), std::string::npos)
        << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with(body)) << got.size();
  }
};

TEST_F(Interop, OurClientThroughV2rayWsInbound) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  // A certificate for the TLS variant.
  zarvo::testing::TempDir certs;
  ShellOutput(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ws.test "
      "-addext subjectAltName=DNS:ws.test -keyout " +
      certs.File("key.pem") + " -out " + certs.File("cert.pem") + " 2>/dev/null");
  struct Case {
    std::string name;
    bool tls;
    std::string path;
    std::string fingerprint;
  };
  for (const Case& c :
       {Case{"ws", false, "/ws"}, Case{"ws, early-data parameter not numeric", false, "/ws?ed=abc"},
        Case{"wss", true, "/ws"}, Case{"wss, browser hello", true, "/ws", "chrome"}}) {
    SCOPED_TRACE(c.name);
    zarvo::testing::TempDir dir;
    uint16_t v2 = 0;
    auto v2ray = zarvo::testing::StartV2ray(
        dir.path(), false, [&](uint16_t p) { return WsInbound(p, web_port, c.tls ? certs.path() : ""); },
        &v2);
    ASSERT_TRUE(v2ray);
    WebsocketConfig cfg{.Host = "ws.test", .Port = std::to_string(v2), .Path = c.path};
    if (c.tls) {
      cfg.TLS = true;
      cfg.TLSConfig = std::make_shared<tls::Config>();
      cfg.TLSConfig->ServerName = "ws.test";
      cfg.TLSConfig->InsecureSkipVerify = true;
      cfg.TLSConfig->NextProtos = {"http/1.1"};
      cfg.ClientFingerprint = c.fingerprint;
    }
    ExpectPage(FetchVia(v2, cfg));
  }
}

TEST_F(Interop, ThroughNginxReverseProxy) {
  // nginx in front of v2ray's ws inbound, and in front of our server half.
  zarvo::testing::TempDir dir, proxy_conf;
  uint16_t v2 = 0;
  auto v2ray = zarvo::testing::StartV2ray(
      dir.path(), false, [&](uint16_t p) { return WsInbound(p, web_port, ""); }, &v2);
  ASSERT_TRUE(v2ray);
  auto ours = Await(UpgradeServer::Start(RelayTo(web_port)));
  auto location = [](const std::string& path, uint16_t to) {
    return "location " + path + " { proxy_pass http://127.0.0.1:" + std::to_string(to) +
           "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "
           "\"upgrade\"; proxy_buffering off; }";
  };
  uint16_t proxy = 0;
  auto nginx = StartNginx(
      proxy_conf,
      "server { listen 127.0.0.1:{port}; " + location("/ws", v2) + location("/ours", ours->Port()) + " }",
      &proxy);
  ASSERT_TRUE(nginx);
  {
    SCOPED_TRACE("v2ray behind nginx");
    ExpectPage(FetchVia(proxy, {.Host = "site", .Port = std::to_string(proxy), .Path = "/ws"}));
  }
  for (const std::string path : {"/ours", "/ours?ed=2048"}) {
    SCOPED_TRACE(path);
    ExpectPage(FetchVia(proxy, {.Host = "site", .Port = std::to_string(proxy), .Path = path}));
  }
  {
    SCOPED_TRACE("HTTP-upgrade mode behind nginx");
    WebsocketConfig cfg{.Host = "site", .Port = std::to_string(proxy), .Path = "/ours"};
    cfg.V2rayHttpUpgrade = true;
    ExpectPage(FetchVia(proxy, cfg));
  }
}

// The HTTP-header transport against v2ray's tcp transport with the "http"
// header: v2ray takes our made-up request, answers with its own head, and
// the page follows raw.
TEST_F(Interop, HttpHeaderThroughV2rayTcpHttpInbound) {
  zarvo::testing::TempDir dir;
  uint16_t v2 = 0;
  auto v2ray = zarvo::testing::StartV2ray(
      dir.path(), false,
      [&](uint16_t p) {
        return V2rayConfig(p, web_port, R"({"network": "tcp", "tcpSettings": {"header": {"type": "http",
          "request": {"path": ["/a"]}, "response": {"status": "200", "reason": "OK"}}}})");
      },
      &v2);
  ASSERT_TRUE(v2ray);
  const std::string got = Await([](uint16_t port) -> Task<std::string> {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return "dial: " + tcp.error().Text();
    HTTPConfig cfg{.Method = "GET", .Host = "www.example", .Path = {"/a"}, .Headers = {{"Accept", {"*/*"}}}};
    auto conn = StreamHTTPConn(*tcp, cfg);
    co_return co_await Fetch(std::move(conn));
  }(v2));
  ExpectPage(got);
}

// v2ray's freedom outbound with ws streamSettings redirected to our server
// half, in the small test front and in the engine's HTTP server.
TEST_F(Interop, V2rayFreedomWsToOurServerHalf) {
  ZARVO_REQUIRE_PROGRAM("curl");
  for (bool engine_server : {false, true}) {
    SCOPED_TRACE(engine_server ? "engine HTTP server" : "test front");
    std::shared_ptr<UpgradeServer> front;
    std::shared_ptr<HttpUpgradeServer> real;
    std::shared_ptr<Seen> seen;
    uint16_t ours = 0;
    if (engine_server) {
      real = Await(HttpUpgradeServer::Start(RelayTo(web_port)));
      ours = real->Port();
      seen = real->seen;
    } else {
      front = Await(UpgradeServer::Start(RelayTo(web_port)));
      ours = front->Port();
      seen = front->seen;
    }
    zarvo::testing::TempDir dir;
    uint16_t v2 = 0;
    auto v2ray = zarvo::testing::StartV2ray(
        dir.path(), false,
        [&](uint16_t p) {
          return V2rayConfig(p, 9, "", R"({"redirect": "127.0.0.1:)" + std::to_string(ours) + R"("})",
                             R"({"network": "ws", "wsSettings": {"path": "/ws"}})");
        },
        &v2);
    ASSERT_TRUE(v2ray);
    EXPECT_EQ(ShellOutput("curl -s -m 20 http://127.0.0.1:" + std::to_string(v2) + "/index.html"), body);
    EXPECT_EQ(seen->Get().target, "/ws");
    EXPECT_EQ(seen->Get().error, "");
  }
}

// Our client against our server half inside the engine's HTTP server: the
// take-over keeps what the server read past the head (early data, a first
// frame sent right behind the request).
TEST_F(Interop, OurClientToOurServerHalfInTheHttpServer) {
  auto real = Await(HttpUpgradeServer::Start(RelayTo(web_port)));
  for (const std::string path : {"/ws", "/ws?ed=2048", "/ws?ed=16"}) {
    SCOPED_TRACE(path);
    ExpectPage(FetchVia(real->Port(), {.Host = "site", .Port = "80", .Path = path}));
  }
  WebsocketConfig upgrade{.Host = "site", .Port = "80", .Path = "/up"};
  upgrade.V2rayHttpUpgrade = true;
  ExpectPage(FetchVia(real->Port(), upgrade));
  upgrade.V2rayHttpUpgradeFastOpen = true;
  ExpectPage(FetchVia(real->Port(), upgrade));
}

}  // namespace
}  // namespace zarvo::vmess
