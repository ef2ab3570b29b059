// Our SOCKS server against curl, and our SOCKS5 client against dante.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/socks4/socks4.h"
#include "engine/transport/socks5/socks5.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/system_user.h"

namespace zarvo::socks5 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::ConnPtr;

using ::zarvo::testing::RunOn;

net::ConstBytes ConstBytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A tiny HTTP responder: reads the request head, answers with a fixed body.
Task<void> ServeHttp(ConnPtr c, std::string body) {
  std::string req;
  std::array<uint8_t, 1024> buf{};
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    req.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  std::string resp = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 body.size(), body);
  (void)co_await c->Write(ConstBytesOf(resp));
  (void)co_await c->CloseWrite();
  auto rest = co_await c->Read(buf);  // wait for the client to finish
  (void)rest;
  c->Close();
}

Task<void> HttpServer(std::shared_ptr<net::TcpListener> l, std::string body) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), ServeHttp(*c, body));
  }
}

// Our SOCKS server: the first byte picks SOCKS4 or SOCKS5; CONNECT dials the
// target and relays. The peeked byte stays in the BufferedConn, which the
// relay must pass on correctly.
Task<void> ServeSocks(ConnPtr raw, AuthenticatorPtr auth) {
  auto c = net::BufferedConn::New(raw);
  auto first = co_await c->Peek(1);
  if (!first) co_return;
  std::string target;
  if ((*first)[0] == 4) {
    auto r = co_await socks4::ServerHandshake(c, auth);
    if (r.err) {
      c->Close();
      co_return;
    }
    target = r.target;
  } else {
    auto r = co_await ServerHandshake(c, auth);
    if (r.err || r.command != kCmdConnect) {
      c->Close();
      co_return;
    }
    target = r.target.String();
  }
  // Names resolve to loopback only: the tests never leave the machine.
  auto colon = target.rfind(':');
  uint16_t port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
  auto out = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!out) {
    c->Close();
    co_return;
  }
  co_await net::Relay(c, *out);
}

Task<void> SocksServer(std::shared_ptr<net::TcpListener> l, AuthenticatorPtr auth) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), ServeSocks(*c, auth));
  }
}

std::string RunCurl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -m 10";
  for (auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class SocksInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto http = net::TcpListener::Listen(rt_.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(http);
    http_ = std::move(*http);
    async::Spawn(rt_.ExecutorAt(0), HttpServer(http_, body_));
  }
  void TearDown() override {
    asio::post(rt_.ExecutorAt(0), [this] {
      http_->Close();
      if (socks_) socks_->Close();
    });
    std::this_thread::sleep_for(20ms);
  }
  uint16_t StartSocks(AuthenticatorPtr auth) {
    auto l = net::TcpListener::Listen(rt_.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    socks_ = std::move(*l);
    async::Spawn(rt_.ExecutorAt(0), SocksServer(socks_, auth));
    return socks_->Addr().port();
  }

  async::Runtime rt_{1};
  std::shared_ptr<net::TcpListener> http_, socks_;
  std::string body_ = std::string(200000, 'z') + "end";
};

TEST_F(SocksInterop, CurlThroughOurServer) {
  ZARVO_REQUIRE_PROGRAM("curl");
  uint16_t sp = StartSocks(nullptr);
  std::string url = fmt::format("http://127.0.0.1:{}/", http_->Addr().port());
  std::string named = fmt::format("http://localhost:{}/", http_->Addr().port());
  std::string proxy = fmt::format("127.0.0.1:{}", sp);
  EXPECT_EQ(RunCurl({"--socks5", proxy, url}), body_);
  EXPECT_EQ(RunCurl({"--socks5-hostname", proxy, named}), body_);
  EXPECT_EQ(RunCurl({"--socks4", proxy, url}), body_);
  EXPECT_EQ(RunCurl({"--socks4a", proxy, named}), body_);
}

TEST_F(SocksInterop, CurlLogsInToOurServer) {
  ZARVO_REQUIRE_PROGRAM("curl");
  auto users = auth::NewAuthenticator({{"u1", "p1"}});
  uint16_t sp = StartSocks(users);
  std::string url = fmt::format("http://127.0.0.1:{}/", http_->Addr().port());
  EXPECT_EQ(RunCurl({"--proxy", fmt::format("socks5://u1:p1@127.0.0.1:{}", sp), url}), body_);
  EXPECT_EQ(RunCurl({"--proxy", fmt::format("socks5://u1:bad@127.0.0.1:{}", sp), url}), "");
  // SOCKS4 carries only a user ID: one with a password cannot pass.
  EXPECT_EQ(RunCurl({"--proxy", fmt::format("socks4://u1@127.0.0.1:{}", sp), url}), "");
}

// Our client through dante to the HTTP responder.
Task<Result<std::string>> FetchVia(netip::AddrPort proxy, std::string target, std::optional<User> user) {
  auto c = co_await net::DialTcp(proxy);
  if (!c) co_return Fail(c.error());
  ConnPtr conn = *c;
  auto bound = co_await ClientHandshake(conn, ParseAddr(target), kCmdConnect, user);
  if (!bound) co_return Fail(bound.error());
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (auto w = co_await conn->Write(ConstBytesOf(req)); !w) co_return Fail(w.error());
  std::string resp;
  std::array<uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    resp.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  conn->Close();
  auto body = resp.find("\r\n\r\n");
  if (body == std::string::npos) co_return Fail(Error("no HTTP response"));
  co_return resp.substr(body + 4);
}

class Dante {
 public:
  // rules go before the rule that lets every request pass.
  bool Start(const std::string& method, const std::string& rules = "") {
    auto p = zarvo::testing::StartDante(dir_.path(), &port_, method, rules);
    if (!p) return false;
    peer_.emplace(std::move(*p));
    return true;
  }
  netip::AddrPort addr() const { return {netip::Addr::V4Loopback(), port_}; }

 private:
  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> peer_;
  uint16_t port_ = 0;
};

TEST_F(SocksInterop, OurClientThroughDante) {
  ZARVO_REQUIRE_PROGRAM("danted");
  Dante d;
  ASSERT_TRUE(d.Start("none"));
  auto target = fmt::format("127.0.0.1:{}", http_->Addr().port());
  auto r = RunOn(rt_.ExecutorAt(0), async::Timeout(10s, FetchVia(d.addr(), target, std::nullopt)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, body_);
}

// Dante's failure replies (a refused connection, a destination its rules
// block) fail our handshake with the reply's code.
TEST_F(SocksInterop, DanteFailureRepliesFailOurHandshake) {
  ZARVO_REQUIRE_PROGRAM("danted");
  Dante d;
  ASSERT_TRUE(d.Start("none", "socks block { from: 127.0.0.0/8 to: 127.0.0.2/32 }\n"));
  // A bound socket that does not listen holds its port, and every
  // connection to it is refused.
  asio::io_context io;
  asio::ip::tcp::socket held(io);
  held.open(asio::ip::tcp::v4());
  held.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  struct Case {
    std::string target;
    const char* err;
  } cases[] = {
      {fmt::format("127.0.0.1:{}", held.local_endpoint().port()), "SOCKS error: 5"},
      {fmt::format("127.0.0.2:{}", http_->Addr().port()), "SOCKS error: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = RunOn(rt_.ExecutorAt(0), async::Timeout(10s, FetchVia(d.addr(), c.target, std::nullopt)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    ASSERT_NE(As<ReplyCode>(r.error()), nullptr);
  }
}

TEST_F(SocksInterop, OurClientLogsInToDante) {
  ZARVO_REQUIRE_PROGRAM("danted");
  // Dante checks user names against the system's password database.
  if (geteuid() != 0) GTEST_SKIP() << "dante's username method needs a system user; not root";
  // A locked-down user with a password made for this run, removed again at
  // the end so no known login is left on the machine.
  zarvo::testing::ThrowawayUser made("zarvosockstest");
  if (!made.ok()) GTEST_SKIP() << "cannot create the test user";
  const std::string user = made.name(), pass = made.password();
  Dante d;
  ASSERT_TRUE(d.Start("username"));
  auto target = fmt::format("127.0.0.1:{}", http_->Addr().port());
  auto ok = RunOn(rt_.ExecutorAt(0), async::Timeout(10s, FetchVia(d.addr(), target, User{user, pass})));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, body_);
  auto bad = RunOn(rt_.ExecutorAt(0), async::Timeout(10s, FetchVia(d.addr(), target, User{user, "wrong"})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "rejected username/password");
  auto none = RunOn(rt_.ExecutorAt(0), async::Timeout(10s, FetchVia(d.addr(), target, std::nullopt)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "SOCKS need auth");
}

}  // namespace
}  // namespace zarvo::socks5
