// The AnyTLS outbound: construction in its order and its texts, the TLS
// settings it hands the carrier, and what the share-link converter makes of
// anytls:// links. Flows are tested against our own server
// (engine/listener/sing_anytls) and end to end through the core.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/anytls.h"
#include "engine/common/convert/convert.h"
#include "engine/common/value/yaml.h"
#include "engine/transport/anytls/client.h"

namespace zarvo::outbound {
namespace {

Result<std::shared_ptr<AnyTLS>> BuildAnyTLS(const value::Mapping& m) {
  AnyTLSOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  if (auto r = structure::Decoder(opt).Decode(m, &o); !r) return Fail(r.error());
  return NewAnyTLS(o);
}

Result<std::shared_ptr<AnyTLS>> BuildAnyTLS(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  return BuildAnyTLS(v->AsMapping());
}

TEST(AnyTLS, ConstructionTexts) {
  const std::string base = "{name: n, server: 1.2.3.4, port: 443, password: pw";
  const struct {
    std::string extra;
    std::string err;
  } cases[] = {
      {", shadow-tls-opts: {password: x, version: 3}, jls-opts: {username: u, password: p}",
       "security modes are mutually exclusive: ShadowTLS, JLS"},
      {", jls-opts: {username: u, password: \"\"}", "jls: password is required"},
      {", jls-opts: {username: \"\", password: p}", "jls: username is required"},
  };
  for (const auto& c : cases) {
    auto a = BuildAnyTLS(base + c.extra + "}");
    ASSERT_FALSE(a) << c.extra;
    EXPECT_EQ(a.error().Text(), c.err);
  }
  auto missing = BuildAnyTLS("{name: n, server: 1.2.3.4, port: 443}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("password"), std::string::npos) << missing.error().Text();
}

TEST(AnyTLS, BaseAndSettings) {
  auto a = BuildAnyTLS(
      "{name: n, server: '::1', port: 8443, password: pw, udp: true, idle-session-timeout: 3, "
      "idle-session-check-interval: 60, alpn: [h2]}");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Addr(), "[::1]:8443");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_EQ((*a)->TLSSettings().Host, "::1");  // no sni: the server
  EXPECT_EQ((*a)->Client()->Pool()->IdleTimeout(), std::chrono::seconds(30));
  EXPECT_EQ((*a)->Client()->Pool()->CheckInterval(), std::chrono::seconds(60));
  auto b = BuildAnyTLS("{name: n, server: s.example, port: 1, password: pw, sni: other.example}");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->TLSSettings().Host, "other.example");
  EXPECT_EQ((*b)->Client()->Pool()->SessionCount(), 0u);  // nothing dialled
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*b)->Close());
}

// The converter's anytls:// output (a text port, an extra username key)
// decodes into the record.
TEST(AnyTLS, ConverterRecordsDecode) {
  auto proxies = convert::ConvertsV2Ray("anytls://secret@a.example:443?sni=s.example&insecure=1#A\n");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 1u);
  auto a = BuildAnyTLS(proxies->front());
  ASSERT_TRUE(a) << a.error().Text();
  const AnyTLSOption& o = (*a)->Option();
  EXPECT_EQ(o.Password, "secret");
  EXPECT_EQ(o.Server, "a.example");
  EXPECT_EQ(o.Port, 443);
  EXPECT_EQ(o.SNI, "s.example");
  EXPECT_TRUE(o.SkipCertVerify);
  EXPECT_TRUE(o.UDP);
  (void)(*a)->Close();
}

}  // namespace
}  // namespace zarvo::outbound
