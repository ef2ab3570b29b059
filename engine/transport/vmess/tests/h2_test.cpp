// The HTTP/2 transport: against v2ray's "http" inbound over TLS (a page from
// nginx comes back through it), and against our own HTTP/2 server, which
// records the requests it gets.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "engine/common/net/tcp.h"
#include "engine/component/http/server.h"
#include "engine/transport/vmess/h2.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::vmess {
namespace {

using namespace std::chrono_literals;
using async::Task;
using testing::Await;

net::ConstBytes Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<std::string> ReadToEnd(net::ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Our HTTP/2 server (cleartext prior knowledge) as the far end: every
// request is recorded; the handler greets first, then echoes the body and
// reports when the body ended. Handlers may still run when the test ends
// (the server's Close does not wait for them): their state is shared.
class OwnServer {
 public:
  OwnServer() {
    ex_ = testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    server_ = std::make_unique<http::Server>(
        [st = st_](http::ServerRequest& r, http::ResponseWriter& w) { return Handle(st, r, w); });
    async::Spawn(ex_, server_->Serve(listener_));
  }
  ~OwnServer() { server_->Close(); }

  Task<Result<net::ConnPtr>> Dial() {
    auto c = co_await net::DialTcp(listener_->Addr());
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(st_->mu);
    return st_->requests;
  }
  std::future<void> BodyEnded() { return st_->bodyEnded.get_future(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> requests;
    std::promise<void> bodyEnded;
    bool ended = false;
  };
  // coroutine-ok: the server keeps the request and writer until the handler's task ends
  static Task<void> Handle(std::shared_ptr<State> st, http::ServerRequest& r, http::ResponseWriter& w) {
    {
      std::lock_guard lk(st->mu);
      st->requests.push_back(r.Method + " " + r.Host + " " + r.RequestURI + " " + r.Get("Accept-Encoding"));
    }
    (void)co_await w.Write(Bytes("hello "));
    (void)co_await w.Flush();
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await r.ReadBody(buf);
      if (!n) break;
      (void)co_await w.Write(net::ConstBytes(buf.data(), *n));
      (void)co_await w.Flush();
    }
    std::lock_guard lk(st->mu);
    if (!st->ended) {
      st->ended = true;
      st->bodyEnded.set_value();
    }
  }

  async::Executor ex_;
  std::shared_ptr<net::Listener> listener_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::unique_ptr<http::Server> server_;
};

TEST(H2Transport, OneRequestWhenFirstReadAndWriteRace) {
  OwnServer srv;
  std::promise<bool> wrote;
  Await([&]() -> Task<void> {
    auto c = co_await srv.Dial();
    CO_ASSERT_OK(c);
    H2Config cfg{{"a.test"}, "/tun"};
    auto ctx = async::Context::Background();
    auto h = co_await StreamH2Conn(ctx, *c, cfg);
    CO_ASSERT_OK(h);
    net::ConnPtr conn = *h;
    auto ex = co_await boost::asio::this_coro::executor;
    // The write starts on its own; the read is issued before it could
    // have made the request.
    async::Spawn(ex, [](net::ConnPtr c, std::promise<bool>* p) -> Task<void> {
      auto w = co_await c->Write(Bytes("ping"));
      p->set_value(w.has_value());
    }(conn, &wrote));
    std::string got;
    std::vector<uint8_t> buf(64);
    while (got.size() < std::string("hello ping").size()) {
      auto n = co_await conn->Read(buf);
      CO_ASSERT_OK(n);
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "hello ping");
    conn->Close();
  }());
  EXPECT_TRUE(wrote.get_future().get());
  // Close ended the request body before the connection.
  EXPECT_EQ(srv.BodyEnded().wait_for(testing::kCoroutineLimit), std::future_status::ready);
  EXPECT_EQ(srv.Requests(), std::vector<std::string>{"PUT a.test /tun identity"});
}

TEST(H2Transport, ReadFirstAndHostChoice) {
  OwnServer srv;
  const std::vector<std::string> three = {"a.test", "b.test", "c.test"};
  struct Case {
    std::vector<std::string> hosts;
    std::string error;  // of the first read, "" when it works
  };
  const std::vector<Case> cases = {Case{std::vector<std::string>{"only.test"}, ""}, Case{three, ""},
                                   Case{three, ""}, Case{three, ""},
                                   Case{std::vector<std::string>{}, "hosts is empty"}};
  for (const Case& c : cases) {
    std::string got = Await([&]() -> Task<std::string> {
      auto tcp = co_await srv.Dial();
      if (!tcp) co_return "dial: " + tcp.error().Text();
      H2Config cfg{c.hosts, "/p"};
      auto ctx = async::Context::Background();
      auto h = co_await StreamH2Conn(ctx, *tcp, cfg);
      if (!h) co_return "set-up: " + h.error().Text();
      // A read before any write makes the request; the server speaks first.
      std::vector<uint8_t> buf(6);
      auto n = co_await (*h)->Read(buf);
      (*h)->Close();
      if (!n) co_return n.error().Text();
      co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
    }());
    EXPECT_EQ(got, c.error.empty() ? "hello " : c.error);
  }
  std::set<std::string> hosts;
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], "PUT only.test /p identity");
  for (size_t i = 1; i < reqs.size(); ++i) {
    std::string host = reqs[i].substr(4, 6);
    EXPECT_TRUE(std::count(three.begin(), three.end(), host)) << reqs[i];
  }
}

TEST(H2Transport, CancelledSetUpClosesTheStream) {
  OwnServer srv;
  Await([&]() -> Task<void> {
    auto c = co_await srv.Dial();
    CO_ASSERT_OK(c);
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    cancel();
    H2Config cfg{{"a.test"}, "/"};
    auto h = co_await StreamH2Conn(ctx, *c, cfg);
    CO_ASSERT_FALSE(h);
    EXPECT_TRUE(Is(h.error(), errs::Canceled())) << h.error().Text();
    (*c)->Close();
  }());
}

// Path 1: v2ray's dokodemo-door with the "http" stream settings (HTTP/2 over
// TLS) forwards to nginx; our TLS client and this transport fetch the page.
TEST(H2Transport, ThroughV2rayToNginx) {
  ZARVO_REQUIRE_PROGRAM("v2ray");
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("openssl");
  testing::TempDir conf, www, v2dir;
  const std::string page = std::string(300000, 'p') + "end";
  std::ofstream(www.File("index.html")) << page;
  std::optional<testing::Peer> nginx;
  uint16_t web = 0;
  for (int attempt = 0; attempt < 3 && !nginx; ++attempt) {
    web = testing::FreeTcpPort();
    std::ofstream(conf.File("nginx.conf")) << testing::NginxConfig(
        conf.path(), "server { listen 127.0.0.1:" + std::to_string(web) + "; root " + www.path() + "; }");
    auto p = testing::Peer::Start(
        {"nginx", "-p", conf.path() + "/", "-c", conf.File("nginx.conf"), "-e", conf.File("error.log")});
    if (p && testing::WaitForTcpPort(web, 5s) && p->Running()) nginx.emplace(std::move(*p));
  }
  ASSERT_TRUE(nginx);

  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("h2", "DNS:h2.test");
  uint16_t port = 0;
  auto v2 = testing::StartV2ray(
      v2dir.path(), false,
      [&](uint16_t p) {
        return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
               std::to_string(p) +
               R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
               std::to_string(web) +
               R"(,"network":"tcp"},"streamSettings":{"network":"http","security":"tls",)"
               R"("httpSettings":{"host":["h2.test"],"path":"/tunnel"},"tlsSettings":{"certificates":[)"
               R"({"certificateFile":")" +
               leaf.cert_path + R"(","keyFile":")" + leaf.key_path +
               R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
      },
      &port);
  ASSERT_TRUE(v2);

  std::string got = Await([&]() -> Task<std::string> {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return "dial: " + tcp.error().Text();
    auto cfg = std::make_shared<ssl::Config>();
    cfg->ServerName = "h2.test";
    cfg->RootCAs = std::make_shared<ssl::CertPool>();
    cfg->RootCAs->AppendCertsFromPEM(ca.ca().cert_pem);
    cfg->NextProtos = {"h2"};
    auto t = ssl::Client(*tcp, cfg);
    if (!t) co_return "tls: " + t.error().Text();
    auto hs = co_await (*t)->Handshake();
    if (!hs) co_return "handshake: " + hs.error().Text();
    H2Config h2cfg{{"h2.test"}, "/tunnel"};
    auto ctx = async::Context::Background();
    auto h = co_await StreamH2Conn(ctx, *t, h2cfg);
    if (!h) co_return "set-up: " + h.error().Text();
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: web\r\nConnection: close\r\n\r\n";
    auto w = co_await (*h)->Write(Bytes(request));
    if (!w) co_return "write: " + w.error().Text();
    std::string resp = co_await ReadToEnd(*h);
    (*h)->Close();
    co_return resp;
  }());
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + page)) << got.size();
}

}  // namespace
}  // namespace zarvo::vmess
