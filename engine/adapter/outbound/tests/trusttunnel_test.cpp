// The "trusttunnel" record as the outbound builds it: the server address,
// the ALPN rule of each transport, the TLS server name; the flows are
// tested end to end with the service (engine/transport/trusttunnel).
#include <gtest/gtest.h>

#include "engine/adapter/outbound/trusttunnel.h"

namespace zarvo::outbound {
namespace {

TEST(TrustTunnelOutbound, Construction) {
  const struct {
    std::string server;
    bool quic;
    std::vector<std::string> alpn;
    std::string sni;
    std::string error;
    std::string addr;
    std::vector<std::string> alpnAfter;
    std::string host;
  } cases[] = {
      {"2001:db8::1", false, {}, "", "", "[2001:db8::1]:443", {"h2"}, "2001:db8::1"},
      {"example.com", true, {}, "", "", "example.com:443", {"h3"}, "example.com"},
      {"example.com", false, {"http/1.1", "h2"}, "cdn.example.net", "", "example.com:443", {"http/1.1", "h2"},
       "cdn.example.net"},
      {"example.com", true, {"h2"}, "", "require alpn h3"},
      {"example.com", false, {"http/1.1"}, "", "require alpn h2"},
  };
  for (const auto& c : cases) {
    TrustTunnelOption o;
    o.Name = "tt";
    o.Server = c.server;
    o.Port = 443;
    o.UserName = "user";
    o.Password = "pass";
    o.Quic = c.quic;
    o.ALPN = c.alpn;
    o.SNI = c.sni;
    auto t = NewTrustTunnel(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.server;
      EXPECT_EQ(t.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ((*t)->Addr(), c.addr);
    EXPECT_EQ((*t)->TLSSettings().NextProtos, std::optional<std::vector<std::string>>(c.alpnAfter));
    EXPECT_EQ((*t)->TLSSettings().Host, c.host);
    EXPECT_TRUE((*t)->SupportUOT());
    EXPECT_TRUE((*t)->Close());
  }
}

}  // namespace
}  // namespace zarvo::outbound
