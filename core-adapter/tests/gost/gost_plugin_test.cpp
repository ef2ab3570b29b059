// "ss" proxies with `plugin: gost-plugin` end to end: the core started with
// the node, curl through the mixed port, a test-only forwarder on the
// engine's WebSocket server half (and, on the path "/mux", an smux server
// session taking the one stream) in front of ss-server, nginx behind; the
// forwarder plain and behind TLS with a certificate made for the run.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/component/http/server.h"
#include "engine/transport/gost/relay.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/vmess/websocket.h"
#include "lib/tls/ssl/conn.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using async::Task;

constexpr const char* kPassword = "zarvo-gost-plugin-test";
constexpr const char* kMethod = "aes-128-gcm";

// Where the forwarder relays to and what it saw: per request, the path,
// the value of the test header and whether an smux stream came; per TLS
// handshake, the server name and the ALPN list the client offered.
struct ForwarderLog {
  uint16_t target = 0;
  std::mutex mu;
  std::vector<std::string> lines, hellos;
  void Add(std::vector<std::string>* to, std::string l) {
    std::lock_guard lk(mu);
    to->push_back(std::move(l));
  }
  std::vector<std::string> Take(std::vector<std::string>* from) {
    std::lock_guard lk(mu);
    return std::exchange(*from, {});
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
  log->Add(&log->lines, path + " " + header + (session ? " smux" : ""));
  auto dst = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), log->target));
  if (dst) co_await net::Relay(stream, *dst);
  stream->Close();
  if (session) session->Close();
}

// The forwarder on a listener of its own; with a certificate, every
// accepted connection is a TLS server first.
class Forwarder {
 public:
  Forwarder(std::shared_ptr<ForwarderLog> log, ssl::ConfigPtr tls)
      : server_([log](http::ServerRequest& r, http::ResponseWriter& w) { return ForwardGost(log, r, w); }) {
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return;
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    if (!tls) {
      async::Spawn(ex, server_.Serve(listener_));
      return;
    }
    auto accept = [](std::shared_ptr<net::Listener> l, http::Server* srv, ssl::ConfigPtr cfg,
                     std::shared_ptr<ForwarderLog> log) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto t = ssl::Server(*c, cfg);
        if (!t) continue;
        async::Spawn((*c)->GetExecutor(), Secure(*t, srv, log));
      }
    };
    async::Spawn(ex, accept(listener_, &server_, std::move(tls), std::move(log)));
  }
  ~Forwarder() {
    if (listener_) listener_->Close();
    server_.Close();
  }
  uint16_t Port() const { return listener_ ? listener_->Addr().port() : 0; }

 private:
  // The handshake, its server name and chosen protocol logged, then HTTP.
  static Task<void> Secure(ssl::TlsConnPtr t, http::Server* srv, std::shared_ptr<ForwarderLog> log) {
    auto h = co_await t->Handshake();
    if (!h) {
      t->Close();
      co_return;
    }
    const auto st = t->State();
    log->Add(&log->hellos, st.ServerName + " " + st.NegotiatedProtocol);
    co_await srv->ServeConn(t);
  }

  http::Server server_;
  std::shared_ptr<net::Listener> listener_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class GostPlugin : public sstest::NginxPeers {
 protected:
  void SetUp() override {
    RequirePeers({"ss-server", "openssl"});
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  // The forwarder's TLS settings: a certificate made for the run, offered
  // with "h2" before "http/1.1" (so "http/1.1" chosen means the client
  // offered it and not "h2"); `pin` gets the certificate's SHA-256 in hex.
  ssl::ConfigPtr TLSConfig(std::string* pin) {
    if (!zarvo::testing::MakeTestCertificate(certs_.path(), "localhost")) return nullptr;
    auto pair = ssl::X509KeyPair(Slurp(certs_.File("localhost.crt")), Slurp(certs_.File("localhost.key")));
    if (!pair || pair->Chain.empty()) return nullptr;
    for (uint8_t b : ssl::Sha256(pair->Chain[0])) *pin += fmt::format("{:02x}", b);
    auto cfg = std::make_shared<ssl::Config>();
    cfg->Certificates.push_back(std::move(*pair));
    cfg->NextProtos = {"h2", "http/1.1"};
    return cfg;
  }

  zarvo::testing::TempDir dir_, certs_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(GostPlugin, CurlThroughAWebsocketForwarder) {
  zarvo::testing::TempDir logs;
  uint16_t ss = 0;
  auto server = zarvo::testing::StartSsServer({kMethod, kPassword, false, {}, logs.File("ss.log")}, &ss);
  ASSERT_TRUE(server);
  auto log = std::make_shared<ForwarderLog>();
  log->target = ss;
  std::string pin;
  auto tls = TLSConfig(&pin);
  ASSERT_TRUE(tls);
  Forwarder plain(log, nullptr), secure(log, tls);
  ASSERT_NE(plain.Port(), 0);
  ASSERT_NE(secure.Port(), 0);
  const struct {
    const Forwarder& to;
    std::string opts, seen;
    std::string hello;  // every handshake's server name and protocol; empty: no TLS
  } cases[] = {
      // mux is on unless the options turn it off.
      {plain, "{mode: websocket, path: /mux, headers: {x-test-header: a}}", "/mux a smux", ""},
      {plain, "{mode: websocket, path: /plain, mux: false, headers: {X-TEST-HEADER: b}}", "/plain b", ""},
      // TLS: the server name is `host`, the ALPN "http/1.1" alone; the
      // certificate pinned, or not checked.
      {secure, "{mode: websocket, path: /mux, tls: true, host: gost.test, fingerprint: '" + pin +
                   "', headers: {x-test-header: c}}",
       "/mux c smux", "gost.test http/1.1"},
      // A "Host" header, in any case, names the TLS server instead.
      {secure, "{mode: websocket, path: /plain, mux: false, tls: true, host: gost.test, skip-cert-verify: true, "
               "headers: {host: named.test, x-test-header: d}}",
       "/plain d", "named.test http/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    const std::string node = "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(c.to.Port()) +
                             ", password: " + kPassword + ", cipher: " + kMethod +
                             ", plugin: gost-plugin, plugin-opts: " + c.opts + "}";
    ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, node));
    ExpectPages(static_cast<int>(mixed_));
    sstest::CoreOk(engine_, "core.stop", "{}");
    // One connection per flow, each its own session with one stream.
    const auto seen = log->Take(&log->lines);
    EXPECT_FALSE(seen.empty());
    for (const auto& line : seen) EXPECT_EQ(line, c.seen);
    const auto hellos = log->Take(&log->hellos);
    EXPECT_EQ(hellos.empty(), c.hello.empty());
    for (const auto& h : hellos) EXPECT_EQ(h, c.hello);
  }

  // A certificate that does not match the pin: the client refuses the
  // session (once the handshake is through), so no request reaches the
  // forwarder.
  const std::string wrong = "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(secure.Port()) +
                            ", password: " + kPassword + ", cipher: " + kMethod +
                            ", plugin: gost-plugin, plugin-opts: {mode: websocket, path: /plain, tls: true, "
                            "host: gost.test, fingerprint: '" +
                            std::string(64, '0') + "'}}";
  ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, wrong));
  auto curl = pipeline::Shell("curl -sS -m 20 -x socks5h://127.0.0.1:" + std::to_string(mixed_) + " " +
                              nginx_->Url() + " 2>&1");
  EXPECT_NE(curl.out, listenertest::kBody);
  sstest::CoreOk(engine_, "core.stop", "{}");
  EXPECT_TRUE(log->Take(&log->lines).empty());
}

}  // namespace
}  // namespace zarvo::coreadapter
