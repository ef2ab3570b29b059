// The cipher layer against shadowsocks-libev: our client through ss-server
// to nginx, ss-local through our server loop to nginx, and datagrams through
// ss-server's UDP relay to dnsmasq.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::shadowsocks::core {
namespace {

using namespace std::chrono_literals;
using ::zarvo::testing::Await;
using Vec = std::vector<uint8_t>;
using async::Task;

// Each name goes both to the shadowsocks-libev programs and to PickCipher, so an entry has to be a
// spelling that both accept.
const char* const kMethods[] = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "chacha20",
    "chacha20-ietf",
    "rc4-md5",
};
const char* const kPassword = "interop-password";

// Type 1 (IPv4), four address bytes, then the port with its high byte first: 8080 is 0x1F90 and
// ends the seven bytes as 1F 90.
Vec SocksAddr(uint16_t port) {
  return {1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

class SsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("ss-server");
    // Large enough to span many chunks in both framings.
    body_.resize(300000);
    // Gives a, h, o, v, c and so on. 7 and 26 share no factor, so all 26 letters appear before the
    // pattern repeats, and displaced bytes show up in the comparison.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>('a' + i * 7 % 26);
    std::ofstream(www_.File("body.txt"), std::ios::binary) << body_;
    // Another process may take the free port before nginx binds it, so each attempt picks a new
    // port and rewrites the configuration.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      nginx_port_ = zarvo::testing::FreeTcpPort();
      std::ofstream(conf_.File("nginx.conf")) << zarvo::testing::NginxConfig(
          conf_.path(),
          "server { listen 127.0.0.1:" + std::to_string(nginx_port_) + "; root " + www_.path() + "; }");
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", conf_.path() + "/", "-c", conf_.File("nginx.conf"), "-e", conf_.File("error.log")});
      // An open port alone could belong to some other process; Running confirms that this nginx is
      // still alive.
      if (p && zarvo::testing::WaitForTcpPort(nginx_port_, 5s) && p->Running()) nginx_.emplace(std::move(*p));
    }
    ASSERT_TRUE(nginx_);
  }

  // HTTP/1.0 without keep-alive makes nginx close after the response, which is what lets
  // FetchThrough read until end of stream.
  std::string Request() const { return "GET /body.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"; }

  // Declared before nginx_ so that, with members destroyed in reverse order, the directories
  // outlast the Peer that uses them.
  zarvo::testing::TempDir conf_, www_;
  std::optional<zarvo::testing::Peer> nginx_;
  uint16_t nginx_port_ = 0;
  std::string body_;
};

std::string BodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Parameters are taken by value because the coroutine frame must keep them alive across its
// suspensions.
Task<Result<std::string>> FetchThrough(uint16_t server, CipherPtr cipher, Vec request) {
  auto raw = co_await net::DialTcp({netip::Addr::V4Loopback(), server});
  if (!raw) co_return Fail(raw.error());
  auto c = cipher->StreamConn(*raw);
  if (auto w = co_await c->Write(request); !w) co_return Fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      c->Close();
      // End of stream is the normal finish and returns what was gathered; with another error the
      // partial response is dropped.
      if (Is(n.error(), errs::EOF_())) co_return got;
      co_return Fail(n.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(SsInterop, OurClientThroughSsServer) {
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    zarvo::testing::TempDir logs;
    auto server = zarvo::testing::StartSsServer({method, kPassword, false, {}, logs.File("ss.log")}, &port);
    ASSERT_TRUE(server);
    auto cipher = PickCipher(method, {}, kPassword);
    ASSERT_TRUE(cipher) << cipher.error().Text();
    // The target address and the HTTP request form one plaintext. The protocol sends no reply to
    // the address, so the first bytes read back are already the HTTP response.
    Vec request = SocksAddr(nginx_port_);
    const std::string http = Request();
    request.insert(request.end(), http.begin(), http.end());
    auto got = Await(FetchThrough(port, *cipher, request), 30s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(BodyOf(*got), body_);
  }
}

// A minimal server over our framing: the SOCKS-form target (IPv4 or a
// name, always reached on loopback), then a relay.
Task<void> ServeOne(net::ConnPtr raw, CipherPtr cipher) {
  auto c = cipher->StreamConn(raw);
  // Two bytes are enough to know the remaining length: the address type, then either the first
  // address byte or, for a name, its length.
  uint8_t head[2];
  if (!co_await net::ReadFull(c, head)) co_return c->Close();
  // Counts what follows head, port included. IPv4 has 4 + 2 bytes less the one already read, so 5;
  // a 9-byte name leaves 9 + 2 = 11; IPv6 leaves 17. An unknown type gives 0 and closes the
  // connection.
  size_t rest = head[0] == 1 ? 4 + 2 - 1 : head[0] == 3 ? head[1] + 2 : head[0] == 4 ? 16 + 2 - 1 : 0;
  if (rest == 0) co_return c->Close();
  Vec tail(rest);
  if (!co_await net::ReadFull(c, tail)) co_return c->Close();
  // The port is the last two bytes for every address type, high byte first.
  const uint16_t port = static_cast<uint16_t>(tail[rest - 2] << 8 | tail[rest - 1]);
  auto out = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!out) co_return c->Close();
  co_await net::Relay(c, *out);
}

Task<void> Serve(std::shared_ptr<net::TcpListener> l, CipherPtr cipher) {
  for (;;) {
    auto c = co_await l->Accept();
    // A failed accept ends the loop; closing the listener is how the test stops this task.
    if (!c) co_return;
    // Spawned rather than awaited, so a long relay does not hold up the next accept.
    async::Spawn((*c)->GetExecutor(), ServeOne(*c, cipher));
  }
}

std::string Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -m 20";
  // Each argument is put in single quotes for the shell, so it must not contain one itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  return zarvo::testing::ShellOutput(cmd);
}

TEST_F(SsInterop, SsLocalThroughOurServer) {
  ZARVO_REQUIRE_PROGRAM("ss-local");
  ZARVO_REQUIRE_PROGRAM("curl");
  auto& rt = zarvo::testing::TestRuntime();
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    auto cipher = PickCipher(method, {}, kPassword);
    ASSERT_TRUE(cipher) << cipher.error().Text();
    auto listened = net::TcpListener::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(listened);
    // Shared between the Serve task and the closing handler below, so the listener lives until
    // both have let go of it.
    std::shared_ptr<net::TcpListener> l = std::move(*listened);
    async::Spawn(rt.ExecutorAt(0), Serve(l, *cipher));
    uint16_t local = 0;
    zarvo::testing::TempDir logs;
    auto ss = zarvo::testing::StartSsLocal({method, kPassword, false, {}, logs.File("ss.log")},
                                           l->Addr().port(), &local);
    ASSERT_TRUE(ss);
    EXPECT_EQ(Curl({"--socks5", "127.0.0.1:" + std::to_string(local),
                    "http://127.0.0.1:" + std::to_string(nginx_port_) + "/body.txt"}),
              body_);
    // Posted to the executor that Serve was spawned on instead of closing from the test's own
    // thread; the lambda's copy of l keeps the listener alive until then.
    boost::asio::post(rt.ExecutorAt(0), [l] { l->Close(); });
  }
}

// A DNS query for zarvo.test, type A.
Vec DnsQuery(uint16_t id) {
  // The 12-byte header: the id, flags 0x0100 (recursion desired), one question, and zero for the
  // three other counts.
  Vec q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"zarvo", "test"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  // The zero byte ends the name; type 1 (A) and class 1 (IN) follow, which makes 28 bytes in all.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

Task<Result<Vec>> AskThrough(uint16_t server, CipherPtr cipher, Vec payload) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto udp = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!udp) co_return Fail(udp.error());
  auto pc = cipher->PacketConn(*udp);
  const netip::Destination to(netip::Addr::V4Loopback(), server);
  // UDP may drop a datagram: ask again until an answer comes.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto w = co_await pc->WriteTo(payload, to); !w) co_return Fail(w.error());
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    // A new full-size buffer for each attempt; on success it is cut to the datagram's size.
    Vec buf(2048);
    auto d = co_await pc->ReadFrom(buf);
    if (d) {
      pc->Close();
      buf.resize(d->size);
      co_return buf;
    }
    // Only a timeout leads to another try. Five tries of 2 seconds come to about 10, well inside
    // the caller's 30-second limit.
    if (!Is(d.error(), errs::DeadlineExceeded())) co_return Fail(d.error());
  }
  pc->Close();
  co_return Fail(Error("no answer"));
}

TEST_F(SsInterop, DatagramsThroughSsServerUdpRelay) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  uint16_t dns = 0;
  zarvo::testing::TempDir logs;
  auto d =
      zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.33", "--no-resolv", "--no-hosts"}, &dns);
  ASSERT_TRUE(d);
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    auto server = zarvo::testing::StartSsServer({method, kPassword, true, {}, logs.File(method)}, &port);
    ASSERT_TRUE(server);
    // Each datagram carries its own target address in front of the query, unlike a stream, which
    // names it once.
    Vec payload = SocksAddr(dns), query = DnsQuery(0x5a5a);
    payload.insert(payload.end(), query.begin(), query.end());
    auto got = Await(AskThrough(port, *PickCipher(method, {}, kPassword), payload), 30s);
    ASSERT_TRUE(got) << got.error().Text();
    // The answer comes back behind the DNS server's SOCKS-form address.
    ASSERT_GT(got->size(), 7u + 12u);
    EXPECT_EQ(Vec(got->begin(), got->begin() + 7), SocksAddr(dns));
    // The DNS message starts after the 7 address bytes, so bytes 7 and 8 are its id and must
    // repeat the query's 0x5a5a.
    EXPECT_EQ((*got)[7], 0x5a);
    EXPECT_EQ((*got)[8], 0x5a);
    const Vec want_ip = {192, 0, 2, 33};
    // The address is the data of the only answer record, and so the last four bytes of the
    // message; the query asks for no extra records that could follow it.
    EXPECT_EQ(Vec(got->end() - 4, got->end()), want_ip);
  }
}

}  // namespace
}  // namespace zarvo::shadowsocks::core
