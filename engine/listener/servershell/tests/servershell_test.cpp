// The protocol server shell, through a test-only server kind whose
// HandleConn echoes one read: the refusals as a table, listening on several
// addresses, nothing left open after a failed start, TLS with each
// client-certificate policy against openssl s_client, and ECH keys served.
#include "engine/listener/servershell/servershell.h"

#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp.h"
#include "engine/component/ech/ech.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "lib/tls/tlsengine/conn.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::servershell {
namespace {

using async::Task;

Task<void> EchoOnce(net::ConnPtr c) {
  std::vector<uint8_t> buf(4096);
  auto n = co_await c->Read(buf);
  if (n) {
    auto w = co_await c->Write(net::ConstBytes(buf.data(), *n));
    (void)w;
  }
  c->Close();
}

Spec EchoSpec(Record r, bool allowPlain = true) {
  Spec s;
  s.record = std::move(r);
  s.config = R"({"kind":"echo"})";
  s.allowPlain = allowPlain;
  s.plainRefusal = std::string(kVlessPlainRefusal);
  s.handle = [](net::ConnPtr c) { return EchoOnce(std::move(c)); };
  return s;
}

// The engine's socket factory, remembering every socket it opened.
class Recording final : public constant::InboundListenConfig {
 public:
  Task<Result<std::shared_ptr<net::Listener>>> Listen(async::Context, std::string network,
                                                      std::string address) override {
    auto l = inner_.ListenNow(network, address);
    if (l) {
      std::lock_guard lk(mu_);
      opened_.push_back(*l);
    }
    co_return l;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string network, std::string address) override {
    co_return inner_.ListenPacketNow(network, address);
  }
  std::vector<std::shared_ptr<net::Listener>> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  inbound::ListenConfig inner_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Listener>> opened_;
};

bool IsClosed(const std::shared_ptr<net::Listener>& l) {
  // A closed socket fails its accept at once; an open one would wait.
  return !testing::Await(l->Accept(), std::chrono::seconds(20));
}

// Sends "hello" and returns what came back (empty when nothing did).
std::string EchoOverTcp(netip::AddrPort a) {
  return testing::Await([](netip::AddrPort a) -> Task<std::string> {
    auto c = co_await net::DialTcp(a);
    if (!c) co_return std::string();
    auto conn = *c;
    static const std::string kHello = "hello";
    auto w = co_await conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(kHello.data()), kHello.size()));
    if (!w) co_return std::string();
    std::vector<uint8_t> buf(64);
    auto n = co_await conn->Read(buf);
    conn->Close();
    if (!n) co_return std::string();
    co_return std::string(buf.begin(), buf.begin() + *n);
  }(a));
}

TEST(ServerShell, RefusalsAndUnavailableRows) {
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("a.test", "DNS:a.test");
  auto withCert = [&] {
    Record r;
    r.Certificate = leaf.cert_pem;
    r.PrivateKey = leaf.key_pem;
    return r;
  };
  struct Case {
    std::string name;
    Record record;
    bool allowPlain;
    std::string plainRefusal;
    std::string want;  // empty: New succeeds
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto edit, std::string want, bool allowPlain = false,
                 std::string_view refusal = kVlessPlainRefusal) {
    Record r;
    edit(r);
    r.Listen = "127.0.0.1:0";
    cases.push_back({std::move(name), std::move(r), allowPlain, std::string(refusal), std::move(want)});
  };
  add("certificate and reality", [&](Record& r) { r = withCert(); r.RealityConfig.PrivateKey = "k"; },
      "security modes are mutually exclusive: certificate, reality");
  add("three modes in table order", [&](Record& r) {
        r = withCert();
        r.JLSConfig.Enable = true;
        r.RealityConfig.PrivateKey = "k";
      }, "security modes are mutually exclusive: certificate, reality, jls");
  add("camouflage pair", [](Record& r) { r.ResTLS.Enable = true; r.ShadowTLS.Enable = true; },
      "security modes are mutually exclusive: shadow-tls, res-tls");
  add("client CAs without a policy need a certificate", [&](Record& r) { r.ClientAuthCert = ca.ca().cert_pem; },
      "client-auth requires certificate");
  add("a request needs a certificate", [](Record& r) { r.ClientAuthType = "request"; },
      "client-auth requires certificate");
  add("an unknown policy asks for nothing", [](Record& r) { r.ClientAuthType = "Request"; }, "", true);
  add("certificate without key is no certificate", [&](Record& r) { r.Certificate = leaf.cert_pem; },
      std::string(kTrojanPlainRefusal), false, kTrojanPlainRefusal);
  add("plain vless", [](Record&) {}, std::string(kVlessPlainRefusal));
  add("plain anytls", [](Record&) {}, std::string(kAnyTLSPlainRefusal), false, kAnyTLSPlainRefusal);
  add("plain allowed", [](Record&) {}, "", true);
  add("ECH keys without certificate are ignored", [](Record& r) { r.EchKey = "not a key"; }, "", true);
  const std::string echKeys = ssl::EncodePEM("ECH KEYS", std::vector<uint8_t>{0, 1, 'k', 0, 1, 'c'});
  add("sound ECH keys with a certificate", [&](Record& r) { r = withCert(); r.EchKey = echKeys; }, "");
  add("bad ECH keys with a certificate", [&](Record& r) { r = withCert(); r.EchKey = "/nonexistent/ech.pem"; },
      "*");
  add("bad client CAs", [&](Record& r) { r = withCert(); r.ClientAuthType = "verify-if-given"; r.ClientAuthCert = "x"; },
      "*");
  add("bad key pair", [](Record& r) { r.Certificate = "x"; r.PrivateKey = "y"; }, "*");
  add("reality with a bad key", [](Record& r) { r.RealityConfig.PrivateKey = "AAAA"; }, "invalid private key");
  add("reality", [](Record& r) { r.RealityConfig.PrivateKey = std::string(43, 'A'); }, "", false);
  add("shadow-tls without a version", [](Record& r) { r.ShadowTLS.Enable = true; },
      "shadow-tls: unknown protocol version: 0");
  add("shadow-tls version 3 without users", [](Record& r) { r.ShadowTLS = {.Enable = true, .Version = 3}; },
      "shadow-tls: at least one user is required");
  add(
      "res-tls without a password", [](Record& r) { r.ResTLS.Enable = true; },
      "restls: password is required");
  add(
      "res-tls with a bad script",
      [](Record& r) {
        r.ResTLS = {.Enable = true, .Dest = "127.0.0.1:1", .Password = "p", .RestlsScript = "5?0"};
      },
      "restls: bad script line 1 \"5?0\": \"?\" needs a range of at least 1");
  add(
      "res-tls", [](Record& r) { r.ResTLS = {.Enable = true, .Dest = "127.0.0.1:1", .Password = "p"}; }, "");
  add("jls", [](Record& r) { r.JLSConfig.Enable = true; }, "jls: dest is required");
  add("websocket", [&](Record& r) { r = withCert(); r.WsPath = "/ws"; }, "", true);
  add("websocket path the router refuses", [&](Record& r) { r = withCert(); r.WsPath = "ws"; },
      "routing pattern must begin with '/' in 'ws'");
  add("grpc", [&](Record& r) { r = withCert(); r.GrpcServiceName = "svc"; }, "", true);
  add("xhttp", [&](Record& r) { r = withCert(); r.XHTTP = true; }, "xhttp-config: not available in this build");

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = EchoSpec(c.record, c.allowPlain);
    spec.plainRefusal = c.plainRefusal;
    auto l = Listener::New(nullptr, std::move(spec));
    if (c.want.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_TRUE((*l)->Close());
    } else if (c.want == "*") {
      EXPECT_FALSE(l);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), c.want);
    }
  }
}

TEST(ServerShell, SplitListen) {
  struct Case {
    std::string listen;
    bool trim;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:1,[::1]:2", false, {"127.0.0.1:1", "[::1]:2"}},
      {" a:1 ,,b:2", false, {" a:1 ", "", "b:2"}},
      {" a:1 ,,b:2", true, {"a:1", "b:2"}},
      {"", false, {""}},
      {" ", true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitListen(c.listen, c.trim), c.want) << c.listen << " trim " << c.trim;
}

TEST(ServerShell, ListensOnEveryAddressInOrder) {
  auto rec = std::make_shared<Recording>();
  Record r;
  r.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto l = Listener::New(rec, EchoSpec(r));
  ASSERT_TRUE(l) << l.error().Text();
  auto opened = rec->Opened();
  ASSERT_EQ(opened.size(), 2u);
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  for (size_t i = 0; i < addrs.size(); ++i) {
    EXPECT_EQ(addrs[i], opened[i]->Addr());
    EXPECT_EQ(EchoOverTcp(addrs[i]), "hello");
  }
  EXPECT_EQ((*l)->Config(), R"({"kind":"echo"})");
  EXPECT_TRUE((*l)->Close());
  for (const auto& s : opened) EXPECT_TRUE(IsClosed(s));
  EXPECT_TRUE((*l)->Close());  // again: nothing left to fail
}

TEST(ServerShell, FailedStartLeavesNothingOpen) {
  // A socket of the test's own holds the port the last address asks for.
  async::Runtime rt(1);
  auto busy = net::TcpListener::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(busy);
  const std::string taken = "127.0.0.1:" + std::to_string((*busy)->Addr().port());
  struct Case {
    std::string name;
    std::string listen;
    bool allowPlain;
    size_t opened;
  };
  const std::vector<Case> cases = {
      {"later address in use", "127.0.0.1:0,127.0.0.1:0," + taken, true, 2},
      {"plain refused", "127.0.0.1:0,127.0.0.1:0", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recording>();
    Record r;
    r.Listen = c.listen;
    auto l = Listener::New(rec, EchoSpec(r, c.allowPlain));
    ASSERT_FALSE(l);
    auto opened = rec->Opened();
    ASSERT_EQ(opened.size(), c.opened);
    for (const auto& s : opened) EXPECT_TRUE(IsClosed(s));
  }
  (*busy)->Close();
}

// Answers the first read with the name the client's hello asked for.
Task<void> NameSeen(net::ConnPtr c) {
  std::vector<uint8_t> buf(64);
  auto n = co_await c->Read(buf);
  if (auto* t = dynamic_cast<ssl::TlsConn*>(c.get()); n && t) {
    auto name = std::make_shared<std::string>(t->State().ServerName);
    auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(name->data()), name->size()));
    (void)w;
  }
  c->Close();
}

// A certificate with ECH keys: the protocol server's connection comes from
// the inner hello (our own ECH client: no packaged one speaks it).
TEST(ServerShell, EncryptedClientHelloKeys) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto server = ca.Issue("ech", "DNS:inner.test,DNS:outer.test");
  auto key = ech::GenerateECHKey(9, "outer.test");
  Record r;
  r.Listen = "127.0.0.1:0";
  r.Certificate = server.cert_pem;
  r.PrivateKey = server.key_pem;
  r.EchKey = key.KeysPEM;
  Spec spec = EchoSpec(r, false);
  spec.handle = [](net::ConnPtr c) { return NameSeen(std::move(c)); };
  auto l = Listener::New(nullptr, std::move(spec));
  ASSERT_TRUE(l) << l.error().Text();
  tlsengine::Config cfg;
  cfg.server_name = "inner.test";
  cfg.hello_id = {"Chrome", "133"};
  cfg.ech_config_list = key.ConfigList;
  cfg.insecure_skip_verify = true;  // the name the server saw is what counts here
  struct Got {
    bool accepted = false;
    std::string answer;
  };
  auto got = testing::Await([](netip::AddrPort a, tlsengine::Config cfg) -> Task<Got> {
    Got g;
    auto tcp = co_await net::DialTcp(a);
    if (!tcp) co_return g;
    auto conn = tlsengine::TlsConn::Client(*tcp, std::move(cfg));
    static const std::string kHello = "hello";
    auto w = co_await conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(kHello.data()), kHello.size()));
    g.accepted = conn->GetConnectionState().ech_accepted;
    std::vector<uint8_t> buf(64);
    if (auto n = w ? co_await conn->Read(buf) : Result<size_t>(Fail(w.error())))
      g.answer.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    conn->Close();
    co_return g;
  }((*l)->AddrList()[0], cfg));
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.answer, "inner.test");
  EXPECT_TRUE((*l)->Close());
}

TEST(ServerShell, TLSClientCertificatePolicies) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca, stranger("Stranger CA");
  ASSERT_TRUE(ca.ok() && stranger.ok());
  auto server = ca.Issue("a.test", "DNS:a.test");
  auto trusted = ca.Issue("client", "DNS:client.test");
  auto untrusted = stranger.Issue("client", "DNS:client.test");

  enum Client { None, Trusted, Untrusted };
  struct Case {
    std::string type;
    bool caList;
    Client client;
    bool served;
  };
  const std::vector<Case> cases = {
      {"", false, None, true},
      {"request", false, None, true},
      {"request", false, Untrusted, true},
      {"require-any", false, None, false},
      {"require-any", false, Untrusted, true},
      {"verify-if-given", true, None, true},
      {"verify-if-given", true, Untrusted, false},
      {"verify-if-given", true, Trusted, true},
      {"require-and-verify", true, None, false},
      {"require-and-verify", true, Untrusted, false},
      {"require-and-verify", true, Trusted, true},
      {"", true, None, false},  // a CA list alone means require-and-verify
      {"", true, Trusted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("policy \"" + c.type + "\" CA list " + std::to_string(c.caList) + " client " +
                 std::to_string(c.client));
    Record r;
    r.Listen = "127.0.0.1:0";
    r.Certificate = server.cert_pem;
    r.PrivateKey = server.key_pem;
    r.ClientAuthType = c.type;
    if (c.caList) r.ClientAuthCert = ca.ca().cert_pem;
    auto l = Listener::New(nullptr, EchoSpec(r, false));
    ASSERT_TRUE(l) << l.error().Text();
    std::string cmd = "printf hello | timeout 20 openssl s_client -quiet -connect " + (*l)->AddrList()[0].ToString() +
                      " -servername a.test -verify_return_error -CAfile " + ca.ca().cert_path;
    if (c.client == Trusted) cmd += " -cert " + trusted.cert_path + " -key " + trusted.key_path;
    if (c.client == Untrusted) cmd += " -cert " + untrusted.cert_path + " -key " + untrusted.key_path;
    auto out = testing::ShellOutput(cmd + " 2>/dev/null");
    EXPECT_EQ(out == "hello", c.served) << out;
    EXPECT_TRUE((*l)->Close());
  }
}

}  // namespace
}  // namespace zarvo::servershell

namespace zarvo::servershell {
namespace {

// The status code of a GET of path, read from the status line.
Task<std::string> StatusOf(netip::AddrPort addr, std::string path) {
  auto c = co_await net::DialTcp(addr);
  if (!c) co_return "dial: " + c.error().Text();
  net::ConnPtr conn = *c;
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  (void)co_await conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::string got;
  std::array<uint8_t, 64> buf{};
  while (got.size() < 12) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  conn->Close();
  co_return got.size() >= 12 ? got.substr(9, 3) : got;
}

// The HTTP transports' routes, asked with curl on a plain listener: what
// reaches the WebSocket route, what the gRPC route takes, what gets 404,
// and that a bare protocol connection is answered as HTTP.
TEST(ServerShell, HTTPTransportRoutes) {
  ZARVO_REQUIRE_PROGRAM("curl");
  // HTTP/1.1 asks are written by hand: after a 101 the stream stays open.
  const std::string kUp = "h1";
  struct Ask {
    std::string curlArgs, path;
    // The status code, then the body when it matters. The WebSocket route
    // upgrades the upgrade requests that reach it (101; kUp sends one in
    // the HTTP-upgrade mode) and refuses other requests (400).
    std::string want;
  };
  struct Case {
    const char* name;
    std::string ws, grpc;
    std::vector<Ask> asks;
  } cases[] = {
      {"exact websocket path",
       "/ws",
       "",
       {{kUp, "/ws", "101"},
        {"", "/ws", "400"},
        {kUp, "/ws/x", "404"},
        {"", "/other", "404404 page not found\n"}}},
      {"websocket subtree", "/ws/", "", {{kUp, "/ws/", "101"}, {kUp, "/ws/a/b", "101"}, {kUp, "/ws", "404"}}},
      {"grpc in front of websocket",
       "/ws",
       "svc",
       {{"--http2-prior-knowledge -X POST -H 'Content-Type: application/grpc'", "/svc/Tun", "200"},
        {"--http2-prior-knowledge -X POST -H 'Content-Type: application/json'", "/svc/Tun", "404"},
        {"--http2-prior-knowledge", "/svc/Tun", "404"},
        {kUp, "/ws", "101"}}},
      {"grpc alone, whole path",
       "",
       "/custom/path",
       {{"--http2-prior-knowledge -X POST -H 'Content-Type: application/grpc+proto'", "/custom/path", "200"},
        {"--http2-prior-knowledge -X POST -H 'Content-Type: application/grpc'", "/custom/path/Tun", "404"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.Listen = "127.0.0.1:0";
    r.WsPath = c.ws;
    r.GrpcServiceName = c.grpc;
    auto l = Listener::New(nullptr, EchoSpec(r));
    ASSERT_TRUE(l) << l.error().Text();
    const std::string base = "http://" + (*l)->AddrList().at(0).ToString();
    for (const auto& a : c.asks) {
      auto out = a.curlArgs == kUp ? zarvo::testing::Await(StatusOf((*l)->AddrList().at(0), a.path))
                                   : testing::ShellOutput("curl -s -m 10 -o /dev/stderr -w '%{http_code}' " +
                                                          a.curlArgs + " " + base + a.path + " 2>/dev/null");
      if (a.want.size() > 3) {
        auto body = testing::ShellOutput("curl -s -m 10 " + a.curlArgs + " " + base + a.path);
        EXPECT_EQ(out + body, a.want) << a.path;
      } else {
        EXPECT_EQ(out, a.want) << a.path;
      }
    }
    // A client that speaks the protocol itself gets an HTTP answer.
    auto bare = testing::ShellOutput("printf 'not http at all\\r\\n\\r\\n' | curl -s -m 5 telnet://" +
                                     (*l)->AddrList().at(0).ToString());
    EXPECT_TRUE(bare.starts_with("HTTP/1.1 400")) << bare;
    EXPECT_TRUE((*l)->Close());
  }
}

// The protocols a TLS listener offers: "http/1.1" for WebSocket, "h2"
// first for gRPC, none without a transport (openssl offers both).
TEST(ServerShell, ALPNPerTransport) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto server = ca.Issue("a.test", "DNS:a.test");
  struct Case {
    std::string ws, grpc, want;
  } cases[] = {
      {"", "", "No ALPN negotiated"},
      {"/ws", "", "ALPN protocol: http/1.1"},
      {"", "svc", "ALPN protocol: h2"},
      {"/ws", "svc", "ALPN protocol: h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ws + " " + c.grpc);
    Record r;
    r.Listen = "127.0.0.1:0";
    r.Certificate = server.cert_pem;
    r.PrivateKey = server.key_pem;
    r.WsPath = c.ws;
    r.GrpcServiceName = c.grpc;
    auto l = Listener::New(nullptr, EchoSpec(r, false));
    ASSERT_TRUE(l) << l.error().Text();
    auto out = testing::ShellOutput("timeout 20 openssl s_client -connect " + (*l)->AddrList()[0].ToString() +
                                    " -servername a.test -alpn h2,http/1.1 </dev/null 2>/dev/null");
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_TRUE((*l)->Close());
  }
}

}  // namespace
}  // namespace zarvo::servershell
