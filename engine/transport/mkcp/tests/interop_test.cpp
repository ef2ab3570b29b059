// mKCP against v2ray (transport only). Path 1: our Dial -> v2ray's kcp
// inbound (dokodemo-door) -> nginx, for every header disguise with and
// without a seed, clean and through a lossy relay. Path 2: curl -> v2ray's
// dokodemo-door -> freedom over kcp, redirected to our listener -> nginx.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/mkcp/listener.h"
#include "engine/transport/mkcp/tests/lossy_relay.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::mkcp {
namespace {

using namespace std::chrono_literals;
using ::zarvo::testing::Await;

const char* const kHeaders[] = {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"};

std::string KcpSettings(const std::string& header, const std::string& seed) {
  std::string s = R"({"network":"kcp","kcpSettings":{"header":{"type":")" + header + R"("})";
  if (!seed.empty()) s += R"(,"seed":")" + seed + R"(")";
  return s + "}}";
}

class MkcpInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("v2ray");
    body_.resize(200000);
    std::mt19937 rng(17);
    for (auto& c : body_) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(www_.File("page.html"), std::ios::binary) << body_;
    if (auto p = zarvo::testing::StartNginx(conf_.path(), www_.path(), &nginx_port_))
      nginx_.emplace(std::move(*p));
    ASSERT_TRUE(nginx_);
  }

  // v2ray's kcp inbound forwarding to nginx.
  std::optional<zarvo::testing::Peer> StartKcpInbound(const std::string& dir, const std::string& header,
                                                      const std::string& seed, uint16_t* port) {
    return zarvo::testing::StartV2ray(
        dir, true,
        [&](uint16_t p) {
          return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                 std::to_string(p) +
                 R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                 std::to_string(nginx_port_) + R"(,"network":"tcp"},"streamSettings":)" +
                 KcpSettings(header, seed) + R"(}],"outbounds":[{"protocol":"freedom"}]})";
        },
        port);
  }

  zarvo::testing::TempDir conf_, www_;
  std::optional<zarvo::testing::Peer> nginx_;
  uint16_t nginx_port_ = 0;
  std::string body_;
};

// Sends a GET over c and reads the response up to its announced length (the
// stream itself ends only after the close rounds).
Task<Result<std::string>> Get(net::ConnPtr c) {
  const std::string req = "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !w)
    co_return Fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    if (auto head = got.find("\r\n\r\n"); head != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) {
        const size_t len = std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + len) co_return got.substr(head + 4);
      }
    }
    auto n = co_await c->Read(buf);
    if (!n) co_return Fail(n.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(MkcpInterop, OurDialThroughV2rayKcpInbound) {
  struct Case {
    std::string header, seed;
    unsigned loss;
  };
  std::vector<Case> cases;
  for (const char* h : kHeaders)
    for (const char* seed : {"", "interop-seed"}) cases.push_back({h, seed, 0});
  cases.push_back({"srtp", "interop-seed", 5});
  cases.push_back({"none", "", 5});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + "/" + c.seed + "/" + std::to_string(c.loss));
    zarvo::testing::TempDir dir;
    uint16_t port = 0;
    auto v2 = StartKcpInbound(dir.path(), c.header, c.seed, &port);
    ASSERT_TRUE(v2);
    Await([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      netip::AddrPort target{netip::Addr::V4Loopback(), port};
      std::shared_ptr<net::UdpConn> relay;
      if (c.loss) {
        relay = *net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
        async::Spawn(ex, testutil::LossyRelay(relay, target, c.loss, 23));
        target = relay->LocalAddr();
      }
      auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
      CO_ASSERT_TRUE(sock);
      net::ConnPtr pc = net::NewBindPacketConn(*sock, target);
      Config cfg;
      cfg.Header = c.header;
      cfg.Seed = c.seed;
      auto ctx = async::Context::Background();
      auto conn = co_await Dial(ctx, pc, cfg);
      CO_ASSERT_TRUE(conn);
      auto page = co_await Get(*conn);
      CO_ASSERT_TRUE(page);
      EXPECT_TRUE(*page == body_) << page->size();
      (*conn)->Close();
      if (relay) relay->Close();
    }());
  }
}

// Relays every accepted session to nginx.
Task<void> ServeToNginx(std::shared_ptr<Listener> l, uint16_t nginx_port) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto up = co_await net::DialTcp({netip::Addr::V4Loopback(), nginx_port});
    if (!up) {
      (*c)->Close();
      continue;
    }
    async::Spawn(co_await boost::asio::this_coro::executor, net::Relay(*c, *up));
  }
}

TEST_F(MkcpInterop, V2rayFreedomOverKcpToOurListener) {
  ZARVO_REQUIRE_PROGRAM("curl");
  auto& rt = zarvo::testing::TestRuntime();
  for (const char* header : {"none", "wechat-video", "dtls"}) {
    for (const char* seed : {"", "interop-seed"}) {
      SCOPED_TRACE(std::string(header) + "/" + seed);
      Config cfg;
      cfg.Header = header;
      cfg.Seed = seed;
      auto sock = net::UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
      ASSERT_TRUE(sock);
      auto l = Listener::Listen(async::Context::Background(), *sock, cfg);
      ASSERT_TRUE(l);
      async::Spawn(rt.ExecutorAt(0), ServeToNginx(*l, nginx_port_));
      const std::string ours = "127.0.0.1:" + std::to_string((*sock)->LocalAddr().port());
      zarvo::testing::TempDir dir;
      uint16_t port = 0;
      auto v2 = zarvo::testing::StartV2ray(
          dir.path(), false,
          [&](uint16_t p) {
            return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                   std::to_string(p) +
                   R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                   std::to_string(nginx_port_) +
                   R"(,"network":"tcp"}}],"outbounds":[{"protocol":"freedom","settings":{"redirect":")" +
                   ours + R"("},"streamSettings":)" + KcpSettings(header, seed) + "}]}";
          },
          &port);
      ASSERT_TRUE(v2);
      EXPECT_EQ(zarvo::testing::ShellOutput("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) +
                                            "/page.html"),
                body_);
      (*l)->Close();
    }
  }
}

}  // namespace
}  // namespace zarvo::mkcp
