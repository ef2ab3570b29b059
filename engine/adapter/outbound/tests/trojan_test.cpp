// The Trojan outbound: construction in its order and its texts, the record
// and base it keeps, and what the share-link converter makes of trojan://
// links. Flows are tested end to end against real servers (the core's
// tests) and against our own server (engine/listener/sing_trojan).
#include <gtest/gtest.h>

#include "engine/adapter/outbound/trojan.h"
#include "engine/common/convert/convert.h"
#include "engine/common/value/yaml.h"

namespace zarvo::outbound {
namespace {

Result<std::shared_ptr<Trojan>> BuildTrojan(const value::Mapping& m) {
  TrojanOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  if (auto r = structure::Decoder(opt).Decode(m, &o); !r) return Fail(r.error());
  return NewTrojan(o);
}

Result<std::shared_ptr<Trojan>> BuildTrojan(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  return BuildTrojan(v->AsMapping());
}

TEST(Trojan, ConstructionTexts) {
  const std::string base = "{name: n, server: 1.2.3.4, port: 443, password: pw";
  const std::string reality = "reality-opts: {public-key: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8}";
  const struct {
    std::string entry, want;
  } cases[] = {
      {"}", "built"},
      {", ss-opts: {enabled: true, password: p}}", "built"},
      {", ss-opts: {enabled: true, method: CHACHA20-IETF-POLY1305, password: p}}", "built"},
      {", ss-opts: {enabled: true}}", "empty password"},
      {", ss-opts: {enabled: true, method: bogus, password: p}}", "cipher not supported"},
      // Off: the other keys are not looked at.
      {", ss-opts: {enabled: false, method: bogus}}", "built"},
      {", shadow-tls-opts: {password: p}, " + reality + "}",
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {", ech-opts: {enable: true, config: 'AQI='}, " + reality + "}", "built"},
      // The first security error wins, before the Shadowsocks layer's.
      {", jls-opts: {username: u, password: ''}, ss-opts: {enabled: true}}", "jls: password is required"},
      {", shadow-tls-opts: {password: p}}", "built"},
      {", shadow-tls-opts: {password: p, version: 4}}", "shadow-tls: unknown protocol version: 4"},
      {", jls-opts: {username: u, password: p}}", "built"},
      {", restls-opts: {password: p, version-hint: tls13}}", "built"},
      {", restls-opts: {password: p, version-hint: tls13, restls-script: x}}",
       "restls: bad script line 1 \"x\": a line starts with its length"},
      {", network: grpc, alpn: [http/1.1]}", "built"},
  };
  for (const auto& c : cases) {
    auto t = BuildTrojan(base + c.entry);
    EXPECT_EQ(t ? std::string("built") : t.error().Text(), c.want) << c.entry;
  }
  // The empty password is a password like any other.
  EXPECT_TRUE(BuildTrojan("{name: n, server: 1.2.3.4, port: 443, password: ''}"));
  auto missing = BuildTrojan("{name: n, server: 1.2.3.4, port: 443}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("has unset fields: password"), std::string::npos);
}

TEST(Trojan, RecordAndBase) {
  auto t = BuildTrojan(
      "{name: n, server: '2001:db8::1', port: 443, password: pw, udp: true, dialer-proxy: other,"
      " ss-opts: {enabled: true, password: p}}");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Trojan);
  EXPECT_TRUE((*t)->SupportUDP());
  EXPECT_TRUE((*t)->SupportUOT());
  EXPECT_EQ((*t)->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE((*t)->ProxyInfo().XUDP);
  // sni defaults to the server everywhere it is used; the method too.
  EXPECT_EQ((*t)->Option().SNI, "2001:db8::1");
  EXPECT_EQ((*t)->Option().SSOpts.Method, "AES-128-GCM");
  EXPECT_TRUE((*t)->Close());
  auto named = BuildTrojan("{name: n, server: h.example, port: 1, password: pw, sni: other.example}");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->Option().SNI, "other.example");
  EXPECT_FALSE((*named)->SupportUDP());
}

// What the converter makes of trojan:// links decodes into the record.
TEST(Trojan, ConverterRecordsDecode) {
  auto proxies = convert::ConvertsV2Ray(
      "trojan://p%40ss@t.example:443?sni=s.example&allowInsecure=1&alpn=h2,http/1.1#Plain\n"
      "trojan://pw@t.example:443?type=ws&path=%2Fws&fp=firefox#WS\n"
      "trojan://pw@t.example:443?type=grpc&serviceName=svc#G\n");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 3u);
  std::vector<std::shared_ptr<Trojan>> built;
  for (const auto& p : *proxies) {
    auto t = BuildTrojan(p);
    ASSERT_TRUE(t) << t.error().Text();
    built.push_back(*t);
  }
  const TrojanOption& plain = built[0]->Option();
  EXPECT_EQ(plain.Password, "p@ss");
  EXPECT_EQ(plain.SNI, "s.example");
  EXPECT_TRUE(plain.SkipCertVerify);
  EXPECT_EQ(plain.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(plain.UDP);
  EXPECT_EQ(plain.ClientFingerprint, "chrome");
  const TrojanOption& ws = built[1]->Option();
  EXPECT_EQ(ws.Network, "ws");
  EXPECT_EQ(ws.WSOpts.Path, "/ws");
  EXPECT_EQ(ws.ClientFingerprint, "firefox");
  EXPECT_FALSE(ws.WSOpts.Headers.empty());
  const TrojanOption& grpc = built[2]->Option();
  EXPECT_EQ(grpc.Network, "grpc");
  EXPECT_EQ(grpc.GrpcOpts.GrpcServiceName, "svc");
  EXPECT_EQ(grpc.SNI, "t.example");
}

}  // namespace
}  // namespace zarvo::outbound
