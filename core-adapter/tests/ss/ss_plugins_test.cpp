// "ss" proxies behind the Shadowsocks plugins, end to end with the real
// plugin programs, each started on its own:
// - the core started with a profile whose node uses `plugin: obfs` (tls
//   and http), curl through the mixed port, obfs-server in front of
//   ss-server, nginx behind;
// - the same with `plugin: v2ray-plugin` through ss-v2ray-plugin -server
//   (plain, and TLS with a certificate pin); `mux: false` and the HTTP
//   upgrade modes, which that server does not take, through a forwarder on
//   the engine's own WebSocket server half;
// - obfs-local (http and tls) under ss-local towards our shadowsocks
//   listener with `simple-obfs`, which sends what it decodes DIRECT to
//   nginx.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/component/http/server.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/transport/vmess/websocket.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using async::Task;
using listenertest::kBody;
using listenertest::Nginx;
using sstest::Quote;

constexpr const char* kPassword = "zarvo-plugin-test";
constexpr const char* kMethod = "aes-256-gcm";

using PluginPeers = sstest::NginxPeers;

// Path 1: the core with the node.
class PluginOutbound : public PluginPeers {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    const int dns = zarvo::testing::FreeTcpUdpPort();
    Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  value::Value Ok(std::string_view method, std::string_view payload) {
    return sstest::CoreOk(engine_, method, payload);
  }
  bool Start(const std::string& node) { return sstest::StartWithNode(engine_, mixed_, node); }
  std::string Node(uint16_t port, const std::string& plugin, const std::string& opts) {
    return "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
           ", password: " + kPassword + ", cipher: " + kMethod + ", plugin: " + plugin +
           ", plugin-opts: " + opts + "}";
  }

  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(PluginOutbound, ObfsThroughObfsServer) {
  RequirePeers({"ss-server", "obfs-server"});
  for (const std::string mode : {"tls", "http"}) {
    SCOPED_TRACE(mode);
    zarvo::testing::TempDir logs;
    uint16_t ss = 0, obfs = 0;
    auto server = zarvo::testing::StartSsServer({kMethod, kPassword, false, {}, logs.File("ss.log")}, &ss);
    ASSERT_TRUE(server);
    auto front = zarvo::testing::StartObfsServer(mode, ss, &obfs, logs.File("obfs.log"));
    ASSERT_TRUE(front);
    ASSERT_TRUE(Start(Node(obfs, "obfs", "{mode: " + mode + ", host: www.example.com}")));
    ExpectPages(static_cast<int>(mixed_));
    Ok("core.stop", "{}");
  }
}

TEST_F(PluginOutbound, V2rayPluginThroughSsV2rayPlugin) {
  RequirePeers({"ss-server", "ss-v2ray-plugin", "openssl"});
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  const auto leaf = ca.Issue("h", "DNS:h.example");
  // The leaf's SHA-256 pin: the node trusts exactly this certificate.
  std::string pin = zarvo::testing::ShellOutput("openssl x509 -in " + leaf.cert_path +
                                                " -outform der | sha256sum | cut -d' ' -f1");
  while (!pin.empty() && pin.back() == '\n') pin.pop_back();
  ASSERT_EQ(pin.size(), 64u);
  const struct {
    std::string name;
    std::vector<std::string> server;
    std::string opts;
  } cases[] = {
      {"plain", {"-path", "/ws", "-host", "h.example"}, "{mode: websocket, path: /ws, host: h.example}"},
      {"tls",
       {"-path", "/ws", "-host", "h.example", "-tls", "-cert", leaf.cert_path, "-key", leaf.key_path},
       "{mode: websocket, path: /ws, host: h.example, tls: true, fingerprint: " + pin + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarvo::testing::TempDir logs;
    uint16_t ss = 0, ws = 0;
    auto server = zarvo::testing::StartSsServer({kMethod, kPassword, false, {}, logs.File("ss.log")}, &ss);
    ASSERT_TRUE(server);
    auto plugin = zarvo::testing::StartSsV2rayPluginServer(ss, c.server, &ws, logs.File("plugin.log"));
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(Start(Node(ws, "v2ray-plugin", c.opts)));
    ExpectPages(static_cast<int>(mixed_));
    Ok("core.stop", "{}");
  }
}

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> ForwardUpgraded(uint16_t target, http::ServerRequest& r, http::ResponseWriter& w) {
  auto up = co_await vmess::StreamUpgradedWebsocketConn(r, w);
  if (!up) co_return;
  auto dst = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), target));
  if (!dst) {
    (*up)->Close();
    co_return;
  }
  co_await net::Relay(*up, *dst);
}

// The plugin's transport without the mux layer, and in the HTTP-upgrade
// modes: the engine's WebSocket server half takes the upgrade and relays the
// stream to ss-server.
TEST_F(PluginOutbound, V2rayPluginModesThroughAnUpgradeForwarder) {
  RequirePeers({"ss-server"});
  zarvo::testing::TempDir logs;
  uint16_t ss = 0;
  auto server = zarvo::testing::StartSsServer({kMethod, kPassword, false, {}, logs.File("ss.log")}, &ss);
  ASSERT_TRUE(server);
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener(std::move(*l));
  http::Server forwarder(
      [ss](http::ServerRequest& r, http::ResponseWriter& w) { return ForwardUpgraded(ss, r, w); });
  async::Spawn(ex, forwarder.Serve(listener));
  for (const std::string opts : {"{mode: websocket, path: /x, mux: false}",
                                 "{mode: websocket, path: /x, mux: false, v2ray-http-upgrade: true}",
                                 "{mode: websocket, path: /x, mux: false, v2ray-http-upgrade: true, "
                                 "v2ray-http-upgrade-fast-open: true}"}) {
    SCOPED_TRACE(opts);
    ASSERT_TRUE(Start(Node(listener->Addr().port(), "v2ray-plugin", opts)));
    ExpectPages(static_cast<int>(mixed_));
    Ok("core.stop", "{}");
  }
  forwarder.Close();
}

// Path 2: libev's client and the obfs client towards our listener.
class PluginInbound : public PluginPeers {
 protected:
  static void SetUpTestSuite() {
    PluginPeers::SetUpTestSuite();
    executor::Home();
    listener::ResetForTesting();
  }
  static void TearDownTestSuite() {
    sstest::Reset();
    PluginPeers::TearDownTestSuite();
  }
};

TEST_F(PluginInbound, ObfsLocalToOurSimpleObfs) {
  RequirePeers({"ss-local", "obfs-local"});
  // A stream method reaches the classic server, an AEAD the server proper.
  for (const std::string method : {kMethod, "aes-128-cfb"})
    for (const std::string mode : {"http", "tls"}) {
      SCOPED_TRACE(method + " " + mode);
      const uint16_t port = zarvo::testing::FreeTcpUdpPort();
      const std::string listener =
          "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
          ", cipher: " + method + ", password: " + kPassword + ", simple-obfs: {enable: true, mode: " + mode +
          "}}";
      ASSERT_TRUE(sstest::Apply("mode: rule\nlisteners:\n  - " + listener + "\nrules:\n  - MATCH,DIRECT\n"));
      zarvo::testing::TempDir logs;
      uint16_t obfs = 0, local = 0;
      auto client =
          zarvo::testing::StartObfsLocal(mode, "www.example.com", port, &obfs, logs.File("obfs.log"));
      ASSERT_TRUE(client);
      auto ss =
          zarvo::testing::StartSsLocal({method, kPassword, false, {}, logs.File("ss.log")}, obfs, &local);
      ASSERT_TRUE(ss);
      ExpectPages(local);
    }
}

}  // namespace
}  // namespace zarvo::coreadapter
