// The HTTP proxy outbound: the CONNECT request it writes, how it reads the
// proxy's answer (a scripted proxy on loopback), and flows through
// tinyproxy.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/tests/stream_client_support.h"
#include "engine/common/convert/convert.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::outbound {
namespace {

using testutil::FlowTo;
using zarvo::testing::Await;

HttpOption HttpTo(uint16_t port) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

TEST(HttpOutbound, ConnectRequest) {
  const struct {
    const char* what;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string user, pass;
    std::vector<std::string> lines;  // exactly these header lines, in any order
  } cases[] = {
      {"defaults, IPv6 target",
       "[2001:db8::1]:443",
       {},
       "",
       "",
       {"User-Agent: Go-http-client/1.1", "Proxy-Connection: Keep-Alive", "Host: [2001:db8::1]:443"}},
      {"user without password: no authorization",
       "a.test:80",
       {},
       "u",
       "",
       {"User-Agent: Go-http-client/1.1", "Proxy-Connection: Keep-Alive", "Host: a.test:80"}},
      {"Host replaced, host beside it",
       "a.test:80",
       {{"Host", "b.test"}, {"host", "c.test"}},
       "",
       "",
       {"User-Agent: Go-http-client/1.1", "Proxy-Connection: Keep-Alive", "Host: b.test", "host: c.test"}},
      {"configured authorization kept without a pair",
       "a.test:80",
       {{"Proxy-Authorization", "Bearer x"}},
       "",
       "",
       {"User-Agent: Go-http-client/1.1", "Proxy-Connection: Keep-Alive", "Host: a.test:80",
        "Proxy-Authorization: Bearer x"}},
      {"configured authorization replaced by the pair",
       "a.test:80",
       {{"Proxy-Authorization", "Bearer x"}},
       "user",
       "pass",
       {"User-Agent: Go-http-client/1.1", "Proxy-Connection: Keep-Alive", "Host: a.test:80",
        "Proxy-Authorization: Basic dXNlcjpwYXNz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string req = BuildConnectRequest(c.target, c.headers, c.user, c.pass);
    const std::string first = "CONNECT " + c.target + " HTTP/1.1\r\n";
    ASSERT_EQ(req.substr(0, first.size()), first);
    ASSERT_TRUE(req.ends_with("\r\n\r\n"));
    std::vector<std::string> got;
    for (size_t at = first.size(); at + 2 < req.size();) {
      size_t end = req.find("\r\n", at);
      got.push_back(req.substr(at, end - at));
      at = end + 2;
    }
    std::vector<std::string> want = c.lines;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A proxy that takes one request head and answers with reply, then with
// later (as a separate write, after the client has read the first part).
// The head it read is stored before the reply goes out.
Task<void> ScriptedProxyOnce(std::shared_ptr<net::TcpListener> l, std::string reply,
                             std::shared_ptr<std::string> head) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto got = co_await testutil::ReadRequestHead(*c);
  if (got) *head = *got;
  const net::ConstBytes out = testutil::View(reply);
  (void)co_await (*c)->Write(out);
  std::array<uint8_t, 64> buf{};
  auto n = co_await (*c)->Read(buf);  // the client's echo of the early bytes, or its close
  if (n) {
    const net::ConstBytes back(buf.data(), *n);
    (void)co_await (*c)->Write(back);
  }
  (*c)->Close();
}

TEST(HttpOutbound, ReplyStatusAndEarlyBytes) {
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(70 << 10, 'a');
  const struct {
    const char* what;
    std::string reply;
    std::string want;  // the error's text, or "ok"
  } cases[] = {
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"302", "HTTP/1.0 302 Found\r\nLocation: /\r\n\r\n", "can not connect remote err code: 302"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"405", "HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\""},
      {"endless head", endless, "http proxy: response head too large"},
      {"ok", "HTTP/1.1 200 Connection established\r\n\r\n", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Await([](std::string reply, std::string want) -> Task<void> {
      auto l = co_await testutil::ListenLoopback();
      CO_ASSERT_OK(l);
      auto h = NewHttp(HttpTo((*l)->Addr().port()));
      CO_ASSERT_OK(h);
      auto ex = co_await boost::asio::this_coro::executor;
      auto head = std::make_shared<std::string>();
      async::Spawn(ex, ScriptedProxyOnce(*l, reply, head));
      auto flow = FlowTo("", netip::Addr::V4({10, 1, 2, 3}), 8443);
      auto bg = async::Context::Background();
      auto c = co_await (*h)->DialContext(bg, flow);
      if (want == "ok") {
        CO_ASSERT_OK(c);
        (*c)->Close();
      } else {
        CO_ASSERT_TRUE(!c);
        EXPECT_EQ(c.error().Text(), want);
      }
      EXPECT_TRUE(head->starts_with("CONNECT 10.1.2.3:8443 HTTP/1.1\r\n")) << *head;
    }(c.reply, c.want));
  }
}

// Bytes the proxy sends right behind its 200 head, in the same write, reach
// the flow before anything later.
TEST(HttpOutbound, BytesBehindTheHeadComeFirst) {
  Await([]() -> Task<void> {
    auto l = co_await testutil::ListenLoopback();
    CO_ASSERT_OK(l);
    auto h = NewHttp(HttpTo((*l)->Addr().port()));
    CO_ASSERT_OK(h);
    auto ex = co_await boost::asio::this_coro::executor;
    std::string reply = "HTTP/1.1 200 OK\r\n\r\nearly";
    auto head = std::make_shared<std::string>();
    async::Spawn(ex, ScriptedProxyOnce(*l, reply, head));
    auto bg = async::Context::Background();
    auto flow = FlowTo("a.test", netip::Addr(), 80);
    auto c = co_await (*h)->DialContext(bg, flow);
    CO_ASSERT_OK(c);
    std::string got(5, '\0');
    net::Bytes in(reinterpret_cast<uint8_t*>(got.data()), got.size());
    CO_ASSERT_OK(co_await net::ReadFull(*c, in));
    EXPECT_EQ(got, "early");
    std::string later = "later";
    auto echoed = co_await testutil::RoundTrip(*c, later);
    CO_ASSERT_OK(echoed);
    EXPECT_EQ(*echoed, "later");
    (*c)->Close();
    EXPECT_NE(head->find("\r\nHost: a.test:80\r\n"), std::string::npos) << *head;
  }());
}

TEST(HttpOutbound, Construction) {
  HttpOption o = HttpTo(8080);
  o.Server = "::1";
  o.TLS = true;
  auto h = NewHttp(o);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ((*h)->Addr(), "[::1]:8080");
  ASSERT_TRUE((*h)->TLSSettings());
  EXPECT_EQ((*h)->TLSSettings()->Host, "::1");  // server name falls back to server
  EXPECT_FALSE((*h)->SupportUDP());
  o.SNI = "proxy.test";
  o.Fingerprint = "zz";
  auto bad = NewHttp(o);
  ASSERT_FALSE(bad);  // a bad pin fails before any flow
}

// What the share-link converter makes of http://, https:// and socks5://
// links (the port as text, tls) decodes into the option records.
TEST(HttpOutbound, ConverterRecordsDecode) {
  auto proxies = convert::ConvertsV2Ray(
      "http://u:p@h.example:8080#H\nhttps://h.example:8443#S\nsocks5://dTpw@s.example:1080#K\n");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 3u);
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  HttpOption plain, tls;
  Socks5Option socks;
  ASSERT_TRUE(d.Decode((*proxies)[0], &plain));
  ASSERT_TRUE(d.Decode((*proxies)[1], &tls));
  ASSERT_TRUE(d.Decode((*proxies)[2], &socks));
  EXPECT_EQ(plain.Port, 8080);
  EXPECT_EQ(plain.UserName, "u");
  EXPECT_EQ(plain.Password, "p");
  EXPECT_FALSE(plain.TLS);
  EXPECT_TRUE(tls.TLS);
  EXPECT_EQ(tls.Port, 8443);
  EXPECT_EQ(socks.Port, 1080);
  EXPECT_EQ(socks.UserName, "u");  // base64 "u:p" as the user info
  EXPECT_EQ(socks.Password, "p");
  EXPECT_TRUE(NewHttp(plain) && NewHttp(tls) && NewSocks5(socks));
}

// Through tinyproxy to an echo target: plain, Basic authorization right and
// wrong, a port its ConnectPort rules refuse, and a closed target.
TEST(HttpOutbound, ThroughTinyproxy) {
  ZARVO_REQUIRE_PROGRAM("tinyproxy");
  zarvo::testing::TempDir dir, authDir;
  uint16_t open = 0, authed = 0;
  auto plain = zarvo::testing::StartTinyproxy(dir.path(), &open);
  ASSERT_TRUE(plain);
  auto withAuth = zarvo::testing::StartTinyproxy(authDir.path(), &authed, "BasicAuth alice s3cret\n");
  ASSERT_TRUE(withAuth);
  Await([](uint16_t open, uint16_t authed) -> Task<void> {
    auto target = co_await testutil::ListenLoopback();
    CO_ASSERT_OK(target);
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, testutil::EchoServer(*target));
    auto closed = co_await testutil::ListenLoopback();
    CO_ASSERT_OK(closed);
    const uint16_t closedPort = (*closed)->Addr().port();
    (*closed)->Close();
    const uint16_t echoPort = (*target)->Addr().port();
    const struct {
      const char* what;
      uint16_t proxy;
      std::string user, pass;
      uint16_t to;
      std::string want;
    } cases[] = {
        {"plain", open, "", "", echoPort, "ok"},
        {"basic auth", authed, "alice", "s3cret", echoPort, "ok"},
        // tinyproxy answers a bad pair with 401, not 407.
        {"wrong password", authed, "alice", "nope", echoPort, "can not connect remote err code: 401"},
        {"no pair", authed, "", "", echoPort, "HTTP need auth"},
        {"closed target", open, "", "", closedPort, "500 Unable to connect"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      HttpOption o = HttpTo(c.proxy);
      o.UserName = c.user;
      o.Password = c.pass;
      auto h = NewHttp(o);
      CO_ASSERT_OK(h);
      auto bg = async::Context::Background();
      auto flow = FlowTo("", netip::Addr::V4Loopback(), c.to);
      auto conn = co_await (*h)->DialContext(bg, flow);
      if (c.want != "ok") {
        CO_ASSERT_TRUE(!conn);
        EXPECT_EQ(conn.error().Text(), c.want);
        continue;
      }
      CO_ASSERT_OK(conn);
      std::string msg = "through the tunnel";
      auto echoed = co_await testutil::RoundTrip(*conn, msg);
      CO_ASSERT_OK(echoed);
      EXPECT_EQ(*echoed, "through the tunnel");
      (*conn)->Close();
    }
    (*target)->Close();
  }(open, authed));
}

TEST(HttpOutbound, TinyproxyConnectPortRefusal) {
  ZARVO_REQUIRE_PROGRAM("tinyproxy");
  zarvo::testing::TempDir dir;
  uint16_t port = 0;
  auto p = zarvo::testing::StartTinyproxy(dir.path(), &port, "ConnectPort 443\n");
  ASSERT_TRUE(p);
  auto r = Await([](uint16_t port) -> Task<Result<constant::ConnPtr>> {
    auto h = NewHttp(HttpTo(port));
    if (!h) co_return Fail(h.error());
    auto bg = async::Context::Background();
    auto flow = FlowTo("", netip::Addr::V4Loopback(), 80);
    co_return co_await (*h)->DialContext(bg, flow);
  }(port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "can not connect remote err code: 403");
}

}  // namespace
}  // namespace zarvo::outbound
