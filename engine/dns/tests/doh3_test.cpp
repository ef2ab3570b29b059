// DNS over HTTPS over HTTP/3 against real servers: gtlsserver serves a
// packed answer (id 0) from the file "dns-query" of its document root, and
// nginx serves the same file over TLS and HTTP/2. A forwarder that holds
// back what the client sends by 250 ms slows one of them for the race.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/ca/ca.h"
#include "engine/dns/doh.h"
#include "engine/dns/tests/gtls_doh.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::dns {
namespace {

using zarvo::testing::Peer;
using zarvo::testing::TempDir;

using testutil::GtlsFileText;

Msg Doh3Query(uint16_t id) {
  Msg m;
  dnsmsg::SetQuestion(m, "www.example.com.", dnsmsg::TypeA);
  m.id = id;
  return m;
}

Task<Result<Msg>> Doh3Ask(ClientPtr c, Msg q) {
  auto op = c->ExchangeContext(Context::Background(), q);
  co_return co_await std::move(op);
}

// Where the test's dialer sends each network: "udp" to the QUIC side,
// "tcp" to the TLS side; counts both.
struct SplitDialer {
  std::shared_ptr<std::atomic<uint16_t>> udpPort = std::make_shared<std::atomic<uint16_t>>(0);
  std::shared_ptr<std::atomic<uint16_t>> tcpPort = std::make_shared<std::atomic<uint16_t>>(0);
  std::shared_ptr<std::atomic<int>> tcpDials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> sockets = std::make_shared<std::atomic<int>>(0);

  static Task<Result<net::ConnPtr>> Dial(SplitDialer d, std::string network) {
    const auto lo = netip::Addr::V4Loopback();
    if (network == "udp") {
      auto ex = co_await boost::asio::this_coro::executor;
      auto pc = net::UdpConn::Listen(ex, {lo, 0});
      if (!pc) co_return Fail(pc.error());
      co_return net::ConnPtr(net::NewBindPacketConn(*pc, {lo, d.udpPort->load()}));
    }
    d.tcpDials->fetch_add(1);
    auto c = co_await net::DialTcp({lo, d.tcpPort->load()});
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
  static Task<Result<net::PacketConnPtr>> Listen(SplitDialer d) {
    d.sockets->fetch_add(1);
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }
  StreamDialer Fn() const {
    return [d = *this](Context, std::string network, std::string) { return Dial(d, std::move(network)); };
  }
  DoHOptions Opts() const {
    DoHOptions o;
    o.listenPacket = [d = *this](Context, std::string, std::string) { return Listen(d); };
    return o;
  }
};

class Doh3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("gtlsserver");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("stdbuf");
    Msg a = Doh3Query(0);
    a.answer.push_back(dnsmsg::RR::Make("www.example.com.", 60, dnsmsg::A{*netip::ParseAddr("192.0.2.7")}));
    ASSERT_TRUE(testutil::PrepareGtlsDoh(dir_, a));
    std::ofstream(dir_.File("htdocs/big"), std::ios::binary) << std::string(70000, 'x');
  }

  // gtlsserver on port (0: one chosen here); verbose keeps its debug log.
  uint16_t StartGtls(uint16_t port = 0, bool verbose = false) {
    if (port == 0) port = zarvo::testing::FreeUdpPort();
    gtls_ = testutil::StartGtlsDoh(dir_, port, verbose);
    EXPECT_TRUE(gtls_) << GtlsFileText(dir_.File("gtls.log"));
    return port;
  }

  uint16_t StartNginxH2() {
    uint16_t port = 0;
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port = zarvo::testing::FreeTcpPort();
      const auto servers = "server { listen 127.0.0.1:" + std::to_string(port) + " ssl http2; root " +
                           dir_.File("htdocs") + ";\n  ssl_certificate " + dir_.File("cert.pem") +
                           ";\n  ssl_certificate_key " + dir_.File("key.pem") +
                           ";\n  default_type application/dns-message;\n}";
      std::ofstream(dir_.File("nginx.conf")) << zarvo::testing::NginxConfig(dir_.path(), servers);
      auto p = Peer::Start(
          {"nginx", "-p", dir_.path() + "/", "-c", dir_.File("nginx.conf"), "-e", dir_.File("error.log")});
      if (p && zarvo::testing::WaitForTcpPort(port, std::chrono::seconds(5)) && p->Running())
        nginx_ = std::make_unique<Peer>(std::move(*p));
    }
    EXPECT_TRUE(nginx_) << GtlsFileText(dir_.File("error.log"));
    return port;
  }

  // The forwarder in front of upstream; returns its port.
  uint16_t StartDelay(const std::string& kind, uint16_t upstream) {
    const auto log = dir_.File("delay-" + kind + ".log");
    auto p =
        Peer::Start({"/usr/bin/python3", "delay_forwarder.py", kind, std::to_string(upstream), "250"}, log);
    EXPECT_TRUE(p);
    if (!p) return 0;
    delays_.push_back(std::make_unique<Peer>(std::move(*p)));
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return GtlsFileText(log).find('\n') != std::string::npos; }));
    const auto text = GtlsFileText(log);
    return static_cast<uint16_t>(std::stoi(text.substr(text.find(' ') + 1)));
  }

  std::string Url(uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/dns-query"; }

  TempDir dir_;
  std::unique_ptr<Peer> gtls_, nginx_;
  std::vector<std::unique_ptr<Peer>> delays_;
};

std::string FirstAddr(const Msg& m) {
  for (const auto& rr : m.answer)
    if (auto* a = rr.As<dnsmsg::A>()) return a->addr.ToString();
  return "";
}

// HTTP/3 only: answered over QUIC with the caller's id, no TCP connection;
// bodies over 64 KiB are the body error.
TEST_F(Doh3Test, Http3OnlyAnswersOverQuic) {
  SplitDialer d;
  d.udpPort->store(StartGtls());
  zarvo::testing::LogCapture logs;
  auto c = NewDoHClientWithDialer(Url(d.udpPort->load()), false,
                                  {{"h3", "true"}, {"skip-cert-verify", "true"}}, d.Fn(), d.Opts());
  ASSERT_TRUE(c);
  for (uint16_t id : {0x1234, 0x4321}) {
    auto r = zarvo::testing::Await(Doh3Ask(*c, Doh3Query(id)));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(FirstAddr(*r), "192.0.2.7");
  }
  EXPECT_EQ(d.tcpDials->load(), 0);
  EXPECT_EQ(d.sockets->load(), 1);  // one connection served both
  EXPECT_TRUE(logs.Has("[" + Url(d.udpPort->load()) + "] using HTTP/3 for this upstream: QUIC was faster"));

  const auto bigUrl = "https://127.0.0.1:" + std::to_string(d.udpPort->load()) + "/big";
  auto bc =
      NewDoHClientWithDialer(bigUrl, false, {{"h3", "true"}, {"skip-cert-verify", "true"}}, d.Fn(), d.Opts());
  ASSERT_TRUE(bc);
  auto big = zarvo::testing::Await(Doh3Ask(*bc, Doh3Query(1)));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("reading " + bigUrl + ": response body larger than the limit"),
            std::string::npos)
      << big.error().Text();
}

// After ResetConnection the next exchange resumes and sends its GET as
// 0-RTT data; a restarted server (new ticket keys) refuses it and the
// request is answered all the same. The server is reached through the
// forwarder, so that its answer to the ClientHello cannot come before our
// GET is written (on bare loopback it may, and the GET then goes 1-RTT).
TEST_F(Doh3Test, ZeroRttAfterResetAndARestartedServer) {
  SplitDialer d;
  const uint16_t port = StartGtls(0, true);
  d.udpPort->store(StartDelay("udp", port));
  auto c = NewDoHClientWithDialer(Url(d.udpPort->load()), false,
                                  {{"h3", "true"}, {"skip-cert-verify", "true"}}, d.Fn(), d.Opts());
  ASSERT_TRUE(c);
  auto first = zarvo::testing::Await(Doh3Ask(*c, Doh3Query(1)));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(GtlsFileText(dir_.File("gtls.log")).find("0RTT STREAM"), std::string::npos);
  (*c)->ResetConnection();
  auto second = zarvo::testing::Await(Doh3Ask(*c, Doh3Query(2)));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->id, 2);
  EXPECT_TRUE(zarvo::testing::WaitUntil(
      [&] { return GtlsFileText(dir_.File("gtls.log")).find("0RTT STREAM") != std::string::npos; }));

  gtls_->Stop();
  StartGtls(port, true);
  (*c)->ResetConnection();
  auto third = zarvo::testing::Await(Doh3Ask(*c, Doh3Query(3)));
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->id, 3);
  EXPECT_EQ(FirstAddr(*third), "192.0.2.7");
}

// The race: the slower handshake loses.
TEST_F(Doh3Test, QuicAgainstTlsRace) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  const uint16_t quicPort = StartGtls();
  const uint16_t tlsPort = StartNginxH2();
  struct Case {
    bool slowQuic;
    std::string line;
    std::string proto;
  };
  for (const auto& tc :
       {Case{true, "using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it", "h2"},
        Case{false, "using HTTP/3 for this upstream: QUIC was faster", "h3"}}) {
    SCOPED_TRACE(tc.proto);
    SplitDialer d;
    d.udpPort->store(tc.slowQuic ? StartDelay("udp", quicPort) : quicPort);
    d.tcpPort->store(tc.slowQuic ? tlsPort : StartDelay("tcp", tlsPort));
    zarvo::testing::LogCapture logs;
    auto c = NewDoHClientWithDialer(Url(d.udpPort->load()), true, {{"skip-cert-verify", "true"}}, d.Fn(),
                                    d.Opts());
    ASSERT_TRUE(c);
    auto r = zarvo::testing::Await(Doh3Ask(*c, Doh3Query(9)));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(FirstAddr(*r), "192.0.2.7");
    EXPECT_TRUE(logs.Has("[" + Url(d.udpPort->load()) + "] " + tc.line)) << logs.All();
    EXPECT_TRUE(logs.WaitFor("elapsed on establishing a QUIC connection: "));
    EXPECT_TRUE(logs.WaitFor("elapsed on establishing a TLS connection: "));
    // The probes closed what they opened: the client's one connection is
    // the only TCP (HTTP/2) or QUIC (HTTP/3) dial beyond the probe's.
    EXPECT_EQ(d.tcpDials->load(), tc.proto == "h2" ? 2 : 1);
    EXPECT_EQ(d.sockets->load(), tc.proto == "h2" ? 1 : 2);
  }
}

}  // namespace
}  // namespace zarvo::dns
