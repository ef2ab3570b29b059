// The AEAD methods against shadowsocks-libev: our client through ss-server
// to nginx, ss-local (driven by curl) through our service to nginx, and our
// datagrams through ss-server -u to dnsmasq.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine/common/net/wrappers.h"
#include "lib/shadowsocks/method.h"
#include "lib/shadowsocks/tests/harness.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::shadowsocks {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::AsString;
using testing::ReadAll;
using ::zarvo::testing::Await;

// Checks the wire format against an independent implementation, method by method, so that an error
// made alike in our client and our service can't cancel itself out. Streams fetch one large page
// from a local nginx, either from our client through ss-server or from curl through ss-local and
// our service. Datagrams carry a DNS query through ss-server to dnsmasq. The peers are started on
// loopback ports and must be listening before traffic is sent.
const std::vector<std::string> kAeadMethods = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                               "xchacha20-ietf-poly1305"};

// The directories are declared before nginx_, so they are destroyed after it and its files outlive
// the Peer object.
class SsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("ss-server");
    {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before nginx can serve it.
      std::ofstream(www_.File("index.html")) << body_;
    }
    // Another process can take the free port before nginx binds it, so each attempt picks a new
    // one.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = zarvo::testing::FreeTcpPort();
      std::string servers = "server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + www_.path() + "; }";
      std::ofstream(conf_.File("nginx.conf")) << zarvo::testing::NginxConfig(conf_.path(), servers);
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", conf_.path() + "/", "-c", conf_.File("nginx.conf"), "-e", conf_.File("error.log")});
      // An open port alone proves little, as a stranger may have taken it; nginx must also still
      // be running.
      if (p && zarvo::testing::WaitForTcpPort(port_, 5s) && p->Running()) nginx_.emplace(std::move(*p));
    }
    ASSERT_TRUE(nginx_);
  }

  // HTTP/1.0 without keep-alive makes nginx close the connection after the answer, which is what
  // ends ReadAll.
  std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n"; }

  zarvo::testing::TempDir conf_, www_;
  std::optional<zarvo::testing::Peer> nginx_;
  uint16_t port_ = 0;
  // These 300003 bytes need at least 19 chunks, as an AEAD chunk carries at most 16383. The
  // different ending shows that the tail arrived.
  std::string body_ = std::string(300000, 'q') + "end";
};

// Without a blank line there is no body, so the error texts the coroutine below returns, such as
// "write", fail the comparison and are then printed.
std::string BodyOf(const std::string& resp) {
  auto at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

TEST_F(SsInterop, OurClientThroughSsServer) {
  for (const std::string& method : kAeadMethods) {
    uint16_t ss_port = 0;
    auto ss = zarvo::testing::StartSsServer({.method = method, .password = "interop-pw"}, &ss_port);
    ASSERT_TRUE(ss) << method;
    auto m = Method::New(method, "interop-pw");
    ASSERT_TRUE(m);
    // The lazy form sends the request together with the first write, the other sends it while
    // dialling. The server has to accept both.
    for (bool lazy : {true, false}) {
      // The lambda may capture by reference because it lives until Await has returned.
      std::string resp = Await([&]() -> Task<std::string> {
        auto raw = co_await net::DialTcp({netip::Addr::V4Loopback(), ss_port});
        if (!raw) co_return "dial: " + raw.error().Text();
        // A name the server resolves itself, and an IP.
        auto dst = lazy ? netip::Destination::Name("localhost", port_)
                        : netip::Destination(netip::Addr::V4Loopback(), port_);
        net::ConnPtr c;
        if (lazy) {
          c = (*m)->DialEarlyConn(*raw, dst);
        } else {
          auto d = co_await (*m)->DialConn(*raw, dst);
          if (!d) co_return "request: " + d.error().Text();
          c = *d;
        }
        std::string req = Get("/index.html");
        if (!co_await c->Write(AsBytes(req))) co_return "write";
        std::string got = co_await ReadAll(c);
        c->Close();
        co_return got;
      }());
      // Compared inside EXPECT_TRUE so that a failure prints 200 characters and not the whole
      // page.
      EXPECT_TRUE(BodyOf(resp) == body_) << method << " lazy=" << lazy << ": " << resp.substr(0, 200);
    }
  }
}

// Arguments are wrapped in single quotes and not escaped, so they must not contain one. The limit
// of 20 seconds turns a stuck proxy into a failed comparison.
std::string Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -m 20";
  for (const auto& a : args) cmd += " '" + a + "'";
  return zarvo::testing::ShellOutput(cmd);
}

TEST_F(SsInterop, SsLocalThroughOurService) {
  ZARVO_REQUIRE_PROGRAM("ss-local");
  ZARVO_REQUIRE_PROGRAM("curl");
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  for (const std::string& method : kAeadMethods) {
    auto handler = std::make_shared<testing::TestHandler>(testing::TestHandler::Mode::kRelay);
    auto service = NewService(method, "interop-pw", {.handler = handler});
    ASSERT_TRUE(service);
    testing::Server server(ex, *service);
    uint16_t local_port = 0;
    auto local = zarvo::testing::StartSsLocal({.method = method, .password = "interop-pw"}, server.tcp().port(),
                                              &local_port);
    ASSERT_TRUE(local) << method;
    std::string url = "http://localhost:" + std::to_string(port_) + "/index.html";
    EXPECT_TRUE(Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(local_port), url}) == body_) << method;
    // Stops here on an empty list, where back() would be undefined.
    ASSERT_FALSE(handler->seen().empty());
    EXPECT_EQ(handler->seen().back().destination, netip::Destination::Name("localhost", port_));
  }
}

// A DNS query for a.test, type A.
std::vector<uint8_t> Query(uint16_t id) {
  // The twelve header bytes: the id with its high byte first (id 1 gives 0, 1), the flag asking
  // for recursion, and a count of one question.
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label follows its length, so a.test is 1 a, 4 test and a closing 0. Type 1 and class 1
  // (internet) follow in two bytes each.
  const uint8_t name[] = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  q.insert(q.end(), std::begin(name), std::end(name));
  return q;
}

TEST(SsInteropUdp, OurDatagramsThroughSsServerToDnsmasq) {
  ZARVO_REQUIRE_PROGRAM("ss-server");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  uint16_t dns_port = 0;
  // dnsmasq answers a.test by itself and has no upstream servers to ask.
  auto dns = zarvo::testing::StartDnsmasq({"--address=/a.test/192.0.2.44", "--no-resolv", "--no-hosts"}, &dns_port);
  ASSERT_TRUE(dns);
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  for (const std::string& method : {std::string("aes-256-gcm"), std::string("chacha20-ietf-poly1305")}) {
    uint16_t ss_port = 0;
    auto ss = zarvo::testing::StartSsServer({.method = method, .password = "udp-pw", .udp = true}, &ss_port);
    ASSERT_TRUE(ss);
    auto m = *Method::New(method, "udp-pw");
    Await([&]() -> Task<void> {
      auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
      CO_ASSERT_OK(sock);
      auto pc = m->DialPacketConn(net::NewBindPacketConn(*sock, {netip::Addr::V4Loopback(), ss_port}));
      netip::Destination to(netip::Addr::V4Loopback(), dns_port);
      std::vector<uint8_t> buf(1500);
      // UDP may lose the first datagram while ss-server sets up its relay:
      // ask again on a read deadline, a bounded number of times.
      Result<net::Datagram> d = Fail(Error("no answer"));
      // d starts as a failure so that the loop is entered; it ends at the first answer or after
      // ten tries of about a second.
      for (uint16_t id = 1; id <= 10 && !d; ++id) {
        auto query = Query(id);
        CO_ASSERT_OK(co_await pc->WriteTo(query, to));
        (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
        d = co_await pc->ReadFrom(buf);
      }
      CO_ASSERT_OK(d);
      // The sender must be the DNS server named in the sealed datagram, not ss-server, which
      // delivered it.
      EXPECT_EQ(d->from, to);
      std::string answer = AsString(std::span(buf).first(d->size));
      EXPECT_NE(answer.find(std::string("\xc0\x00\x02\x2c", 4)), std::string::npos) << method;
      pc->Close();
    }());
  }
}

}  // namespace
}  // namespace zarvo::shadowsocks
