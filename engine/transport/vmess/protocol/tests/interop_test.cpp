// Our VMess client against v2ray's vmess inbound: every security, AEAD and
// legacy headers (alter id 0 and 4), global padding; v2ray's freedom
// outbound takes the flow to nginx and the page comes back whole.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/common/net/tcp.h"
#include "engine/transport/vmess/protocol/client.h"
#include "engine/transport/vmess/protocol/service.h"
#include "engine/transport/vmess/protocol/tests/support.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::vmessproto {
namespace {

using ::zarvo::testing::Await;
using namespace testutil;

constexpr const char* kAeadUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kLegacyUser = "27848739-7e62-4138-9fd3-098a63964b6b";

std::string VmessInbound(uint16_t port) {
  return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + kAeadUser +
         R"(", "alterId": 0}, {"id": ")" + kLegacyUser +
         R"(", "alterId": 4}]}}], "outbounds": [{"protocol": "freedom", "settings": {}}]})";
}

struct V2rayInterop : ::testing::Test {
  zarvo::testing::TempDir www, web_dir, v2_dir;
  std::optional<zarvo::testing::Peer> web, v2ray;
  uint16_t web_port = 0, v2_port = 0;
  const std::string body = std::string(200000, 'v') + "end-of-page";

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("v2ray");
    std::ofstream(www.File("index.html")) << body;
    auto w = zarvo::testing::StartNginx(web_dir.path(), www.path(), &web_port);
    ASSERT_TRUE(w);
    web.emplace(std::move(*w));
    auto v = zarvo::testing::StartV2ray(v2_dir.path(), false, VmessInbound, &v2_port);
    ASSERT_TRUE(v);
    v2ray.emplace(std::move(*v));
  }

  static Task<std::string> Fetch(ClientPtr client, uint16_t server, uint16_t web, bool early) {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), server});
    if (!tcp) co_return "dial: " + tcp.error().Text();
    netip::Destination dst(netip::Addr::V4Loopback(), web);
    net::ConnPtr c;
    if (early) {
      c = client->DialEarlyConn(*tcp, dst);
    } else {
      auto r = co_await client->DialConn(*tcp, dst);
      if (!r) co_return "request: " + r.error().Text();
      c = *r;
    }
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: site\r\n\r\n";
    auto w = co_await c->Write(AsSpan(req));
    if (!w) co_return "write: " + w.error().Text();
    std::string got = co_await ReadToEnd(c);
    c->Close();
    co_return got;
  }
};

TEST_F(V2rayInterop, EverySecurityWithAeadAndLegacyHeaders) {
  struct Case {
    const char* security;
    int alter_id;
    bool padding;
  };
  std::vector<Case> cases;
  for (const char* s : {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"})
    for (int alter : {0, 4})
      for (bool padding : {false, true}) cases.push_back({s, alter, padding});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alter_id) +
                 (c.padding ? " padding" : ""));
    auto client = Client::New(c.alter_id ? kLegacyUser : kAeadUser, c.security, c.alter_id,
                              {.global_padding = c.padding});
    ASSERT_TRUE(client) << client.error().Text();
    for (bool early : {false, true}) {
      std::string got = Await(Fetch(*client, v2_port, web_port, early));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 200);
      EXPECT_TRUE(got.ends_with(body)) << got.size() << got.substr(got.size() > 100 ? got.size() - 100 : 0);
    }
  }
}

// v2ray as the client: its socks inbound, its vmess outbound to our
// service, our handler relays to nginx.
std::string SocksToVmess(uint16_t port, uint16_t server, const char* id, int alter, const char* security) {
  return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(port) +
         R"(, "protocol": "socks", "settings": {"udp": false}}], "outbounds": [{"protocol": "vmess", "settings": )"
         R"({"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(server) + R"(, "users": [{"id": ")" + id + R"(", "alterId": )" +
         std::to_string(alter) + R"(, "security": ")" + security + R"("}]}]}}]})";
}

TEST_F(V2rayInterop, V2rayClientThroughOurService) {
  testutil::TestHandler relay(true);
  auto service = Service::New(&relay);
  ASSERT_TRUE(service->UpdateUsers({"a", "b"}, {kAeadUser, kLegacyUser}, {0, 4}));
  service->Start(::zarvo::testing::TestRuntime().ExecutorAt(0));
  testutil::Server server(::zarvo::testing::TestRuntime().ExecutorAt(0), service);
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "auto"})
    for (int alter : {0, 4}) {
      SCOPED_TRACE(std::string(security) + " alterId " + std::to_string(alter));
      zarvo::testing::TempDir dir;
      uint16_t socks = 0;
      auto client = zarvo::testing::StartV2ray(
          dir.path(), false,
          [&](uint16_t p) {
            return SocksToVmess(p, server.addr().port(), alter ? kLegacyUser : kAeadUser, alter, security);
          },
          &socks);
      ASSERT_TRUE(client);
      std::string got = zarvo::testing::ShellOutput(
          "curl -s --max-time 10 -x socks5h://127.0.0.1:" + std::to_string(socks) +
          " http://127.0.0.1:" + std::to_string(web_port) + "/index.html");
      EXPECT_EQ(got, body);
    }
  service->Close();
}

}  // namespace
}  // namespace zarvo::vmessproto
