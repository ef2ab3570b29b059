// The ShadowsocksR outbound: construction order and its texts, the record
// the share-link converter makes, and the reply datagrams it refuses. The
// runs against a server are in the core's end-to-end tests.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/shadowsocksr.h"
#include "engine/common/convert/convert.h"
#include "engine/common/text/encoding.h"
#include "engine/common/value/yaml.h"

namespace zarvo::outbound {
namespace {

Result<std::shared_ptr<ShadowSocksR>> BuildSsr(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  ShadowSocksROption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  auto ssr = NewShadowSocksR(o);
  if (!ssr) return Fail(ssr.error());
  return *ssr;
}

std::string SsrBuildError(std::string_view yaml) {
  auto r = BuildSsr(yaml);
  return r ? std::string("built") : r.error().Text();
}

TEST(ShadowSocksR, ConstructionTexts) {
  const std::string base = "{name: n, server: 1.2.3.4, port: 443, password: pw, ";
  const struct {
    std::string entry, want;
  } cases[] = {
      {"cipher: none, obfs: plain, protocol: origin}", "built"},
      {"cipher: dummy, obfs: plain, protocol: origin}", "built"},
      // Stream names in any case; only the exact "none" and "dummy" mean
      // no cipher.
      {"cipher: aes-128-cfb, obfs: http_simple, protocol: auth_chain_a}", "built"},
      {"cipher: RC4-md5, obfs: tls1.2_ticket_fastauth, protocol: auth_aes128_sha1}", "built"},
      {"cipher: None, obfs: plain, protocol: origin}",
       "ssr 1.2.3.4:443 cipher: None initialize error: cipher not supported"},
      {"cipher: DUMMY, obfs: plain, protocol: origin}",
       "DUMMY is not none or a supported stream cipher in ssr"},
      {"cipher: aes-128-gcm, obfs: plain, protocol: origin}",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      // The cipher is judged first, then the obfs, then the protocol; the
      // plugin names are case-sensitive.
      {"cipher: bogus, obfs: Plain, protocol: Origin}",
       "ssr 1.2.3.4:443 cipher: bogus initialize error: cipher not supported"},
      {"cipher: none, obfs: Plain, protocol: Origin}",
       "ssr 1.2.3.4:443 initialize obfs error: Obfs Plain not supported"},
      {"cipher: none, obfs: plain, protocol: Origin}",
       "ssr 1.2.3.4:443 initialize protocol error: protocol Origin not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(SsrBuildError(base + c.entry), c.want) << c.entry;
  EXPECT_NE(SsrBuildError(base + "cipher: none, protocol: origin}").find("has unset fields: obfs"),
            std::string::npos);
}

TEST(ShadowSocksR, RecordAndBase) {
  auto ssr = BuildSsr(
      "{name: n, server: '2001:db8::1', port: 8388, password: pw, cipher: none, obfs: plain, protocol: "
      "origin,"
      " udp: true, dialer-proxy: other}");
  ASSERT_TRUE(ssr) << ssr.error().Text();
  EXPECT_EQ((*ssr)->Addr(), "[2001:db8::1]:8388");
  EXPECT_EQ((*ssr)->Type(), constant::AdapterType::ShadowsocksR);
  EXPECT_EQ((*ssr)->Option().Cipher, "dummy");
  EXPECT_TRUE((*ssr)->SupportUDP());
  EXPECT_FALSE((*ssr)->ProxyInfo().XUDP);
  EXPECT_EQ((*ssr)->ProxyInfo().DialerProxy, "other");
}

// The converter's ssr:// record (its port as text) decodes into the option
// record.
TEST(ShadowSocksR, ConverterRecordDecodes) {
  auto b64 = [](std::string_view s) { return text::RawURLEncoding.EncodeToString(s); };
  const std::string body = "1.2.3.4:443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + b64("pass") +
                           "/?obfsparam=" + b64("obfs.example") + "&protoparam=" + b64("7:user") +
                           "&remarks=" + b64("R1");
  auto proxies = convert::ConvertsV2Ray("ssr://" + b64(body));
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 1u);
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  ShadowSocksROption o;
  ASSERT_TRUE(d.Decode((*proxies)[0], &o));
  EXPECT_EQ(o.Port, 443);
  EXPECT_EQ(o.Password, "pass");
  EXPECT_EQ(o.ObfsParam, "obfs.example");
  EXPECT_EQ(o.ProtocolParam, "7:user");
  EXPECT_TRUE(o.UDP);
  EXPECT_TRUE(NewShadowSocksR(o));
}

TEST(ShadowSocksR, ReplyAddresses) {
  using V = std::vector<uint8_t>;
  const struct {
    const char* name;
    V dgram;
    std::string addr;  // empty: refused
    size_t payload_at;
  } cases[] = {
      {"ipv4", {1, 192, 0, 2, 7, 0, 53, 'x'}, "192.0.2.7:53", 7},
      {"ipv4 without payload", {1, 192, 0, 2, 7, 0, 53}, "192.0.2.7:53", 7},
      {"ipv6", {4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}, "[2001:db8::1]:443", 19},
      {"domain", {3, 1, 'a', 0, 80, 'x'}, "", 0},
      {"short ipv4", {1, 192, 0, 2, 7, 0}, "", 0},
      {"short ipv6", {4, 0x20, 1}, "", 0},
      {"other type", {5, 1, 2, 3, 4, 5, 6, 7}, "", 0},
      {"empty", {}, "", 0},
  };
  for (const auto& c : cases) {
    auto r = detail::ParseSsrReplyAddr(c.dgram);
    if (c.addr.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), "parse addr error") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->first.ToString(), c.addr) << c.name;
    EXPECT_EQ(r->second, c.payload_at) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::outbound
