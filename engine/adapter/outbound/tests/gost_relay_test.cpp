// The GOST relay outbound's construction: required keys, the server and
// port check and its text, and what ProxyInfo reports. The runs against a
// relay server are in the core's end-to-end tests.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/gost_relay.h"
#include "engine/common/value/yaml.h"

namespace zarvo::outbound {
namespace {

Result<std::shared_ptr<GostRelay>> BuildRelay(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  GostRelayOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  if (auto r = structure::Decoder(opt).Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  auto g = NewGostRelay(o);
  if (!g) return Fail(g.error());
  return *g;
}

TEST(GostRelay, Construction) {
  const struct {
    std::string entry, want;
  } cases[] = {
      {"{name: g, server: 1.2.3.4, port: 8080}", "built 1.2.3.4:8080"},
      {"{name: g, server: '::1', port: '443', tls: true, mux: true}", "built [::1]:443"},
      {"{name: g, server: '', port: 8080}", "gost-relay g requires a valid server and port"},
      {"{name: g, server: a, port: 0}", "gost-relay g requires a valid server and port"},
      {"{name: g, server: a, port: 65536}", "gost-relay g requires a valid server and port"},
      {"{name: g, server: a, port: -1}", "gost-relay g requires a valid server and port"},
  };
  for (const auto& c : cases) {
    auto r = BuildRelay(c.entry);
    EXPECT_EQ(r ? "built " + (*r)->Addr() : r.error().Text(), c.want) << c.entry;
  }
  auto missing = BuildRelay("{name: g, server: a}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("has unset fields: port"), std::string::npos)
      << missing.error().Text();
}

TEST(GostRelay, ProxyInfoAndBase) {
  auto plain = BuildRelay("{name: g, server: a, port: 1, dialer-proxy: up}");
  auto mux = BuildRelay("{name: g, server: a, port: 1, mux: true, udp: true}");
  ASSERT_TRUE(plain && mux);
  EXPECT_FALSE((*plain)->ProxyInfo().SMUX);
  EXPECT_EQ((*plain)->ProxyInfo().DialerProxy, "up");
  EXPECT_FALSE((*plain)->SupportUDP());
  EXPECT_TRUE((*mux)->ProxyInfo().SMUX);
  EXPECT_TRUE((*mux)->SupportUDP());
  EXPECT_FALSE((*mux)->ProxyInfo().XUDP);
  EXPECT_EQ((*mux)->Type(), constant::AdapterType::GostRelay);
}

}  // namespace
}  // namespace zarvo::outbound
