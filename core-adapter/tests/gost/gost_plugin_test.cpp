// "ss" proxies with `plugin: gost-plugin` end to end: the core started with
// the node, curl through the mixed port, a test-only forwarder on the
// engine's WebSocket server half (and, on the path "/mux", an smux server
// session taking the one stream) in front of ss-server, nginx behind.
#include <gtest/gtest.h>

#include <mutex>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/component/http/server.h"
#include "engine/transport/gost/relay.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/vmess/websocket.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter {
namespace {

using async::Task;

constexpr const char* kPassword = "zarvo-gost-plugin-test";
constexpr const char* kMethod = "aes-128-gcm";

// Where the forwarder relays to and what it saw: per request, the path,
// the value of the test header and whether an smux stream came.
struct ForwarderLog {
  uint16_t target = 0;
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> ForwardGost(std::shared_ptr<ForwarderLog> log, http::ServerRequest& r, http::ResponseWriter& w) {
  std::string header;
  for (const auto& [k, v] : r.Headers)
    if (k == "X-Test-Header") header = v;
  const std::string path = r.RequestURI;
  auto up = co_await vmess::StreamUpgradedWebsocketConn(r, w);
  if (!up) co_return;
  net::ConnPtr stream = *up;
  std::shared_ptr<smux::Session> session;
  if (path == "/mux") {
    auto s = smux::Session::Server(*up, gost::MuxConfig());
    if (!s) co_return;
    session = *s;
    auto st = co_await session->AcceptStream();
    if (!st) {
      session->Close();
      co_return;
    }
    stream = *st;
  }
  log->Add(path + " " + header + (session ? " smux" : ""));
  auto dst = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), log->target));
  if (dst) co_await net::Relay(stream, *dst);
  stream->Close();
  if (session) session->Close();
}

class GostPlugin : public sstest::NginxPeers {
 protected:
  void SetUp() override {
    RequirePeers({"ss-server"});
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(GostPlugin, CurlThroughAWebsocketForwarder) {
  zarvo::testing::TempDir logs;
  uint16_t ss = 0;
  auto server = zarvo::testing::StartSsServer({kMethod, kPassword, false, {}, logs.File("ss.log")}, &ss);
  ASSERT_TRUE(server);
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener(std::move(*l));
  auto log = std::make_shared<ForwarderLog>();
  log->target = ss;
  http::Server forwarder(
      [log](http::ServerRequest& r, http::ResponseWriter& w) { return ForwardGost(log, r, w); });
  async::Spawn(ex, forwarder.Serve(listener));
  const struct {
    std::string opts, seen;
  } cases[] = {
      // mux is on unless the options turn it off.
      {"{mode: websocket, path: /mux, headers: {x-test-header: a}}", "/mux a smux"},
      {"{mode: websocket, path: /plain, mux: false, headers: {X-TEST-HEADER: b}}", "/plain b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    const std::string node =
        "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(listener->Addr().port()) +
        ", password: " + kPassword + ", cipher: " + kMethod +
        ", plugin: gost-plugin, plugin-opts: " + c.opts + "}";
    ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, node));
    ExpectPages(static_cast<int>(mixed_));
    sstest::CoreOk(engine_, "core.stop", "{}");
    // One connection per flow, each its own session with one stream.
    const auto seen = log->Take();
    EXPECT_FALSE(seen.empty());
    for (const auto& line : seen) EXPECT_EQ(line, c.seen);
  }
  forwarder.Close();
}

}  // namespace
}  // namespace zarvo::coreadapter
