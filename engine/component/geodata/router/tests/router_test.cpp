/*
 * Exercises the list decoder and the matchers built from its records. Decoder tests compare
 * against bytes written by protoc and against hand-made malformed messages with the exact error
 * text. Matcher tests build domain groups and address ranges directly from structs, without the
 * decoder, and check tables of names or addresses with their expected answers. Negated matchers
 * are built from the same objects and must give the opposite answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/component/geodata/router/condition.h"
#include "engine/component/geodata/router/geodata.h"
#include "engine/component/geodata/router/tests/protoc_fixture.h"

namespace zarvo::router {
namespace {

using testing::ProtocEncode;

// Dereferences the parse result unchecked, so pass only literals that parse.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

TEST(ListDecoder, ReadsWhatProtocWrites) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  // Entries "CN" and "cn" are both present to show that the decoder neither merges entries nor
  // folds their codes.
  std::string bin = ProtocEncode("GeoSiteList", R"(
    entry { country_code: "CN"
      domain { type: Domain value: "site.test" attribute { key: "ads" bool_value: true } attribute { key: "n" int_value: -5 } }
      domain { type: Full value: "full.test" }
      domain { value: "kw" }
      domain { type: Regex value: "^r\\d" } }
    entry { country_code: "cn" domain { type: Full value: "second.test" } }
    entry { country_code: "ÜT" })");
  auto l = UnmarshalGeoSiteList(bin);
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->Entry.size(), 3u);
  const GeoSite& cn = l->Entry[0];
  EXPECT_EQ(cn.CountryCode, "CN");
  ASSERT_EQ(cn.Domain.size(), 4u);
  EXPECT_EQ(cn.Domain[0].Type, Domain_Type::Domain);
  EXPECT_EQ(cn.Domain[0].Value, "site.test");
  ASSERT_EQ(cn.Domain[0].Attribute.size(), 2u);
  EXPECT_EQ(cn.Domain[0].Attribute[0].Key, "ads");
  EXPECT_EQ(std::get<bool>(cn.Domain[0].Attribute[0].TypedValue), true);
  // A negative number checks the signed cast, since it is encoded as a ten-byte varint.
  EXPECT_EQ(std::get<int64_t>(cn.Domain[0].Attribute[1].TypedValue), -5);
  // The text gives no type for this entry, so the value comes from the default of the struct and
  // not from the wire.
  EXPECT_EQ(cn.Domain[2].Type, Domain_Type::Plain);
  // Text format has escapes of its own: the raw literal holds two backslashes, protoc reduces them
  // to one, and the C++ literal here also spells one.
  EXPECT_EQ(cn.Domain[3].Value, "^r\\d");
  EXPECT_EQ(l->Entry[2].CountryCode, "ÜT");

  std::string ip = ProtocEncode("GeoIPList", R"(
    entry { country_code: "CN" cidr { ip: "\x0a\x00\x00\x00" prefix: 8 }
            cidr { ip: "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00" prefix: 32 }
            reverse_match: true })");
  auto g = UnmarshalGeoIPList(ip);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_EQ(g->Entry.size(), 1u);
  EXPECT_TRUE(g->Entry[0].ReverseMatch);
  ASSERT_EQ(g->Entry[0].Cidr.size(), 2u);
  // The explicit length matters, because a plain literal would end at its first zero byte.
  EXPECT_EQ(g->Entry[0].Cidr[0].Ip, std::string("\x0a\0\0\0", 4));
  EXPECT_EQ(g->Entry[0].Cidr[1].Prefix, 32u);
}

// Hostile bytes: every case fails with an error (or skips what it may) and
// reserves nothing for a length the data does not hold.
TEST(ListDecoder, RefusesMalformedData) {
  const std::string invalid = "proto: cannot parse invalid wire-format data";
  struct Case {
    std::string bytes;
    std::string err;  // empty: decodes
  };
  // Lengths are spelled out because many cases contain zero bytes. In the first failing case the
  // entry claims 5 bytes while 2 are left; the undecodable entry fails the whole list, not just
  // itself.
  const Case cases[] = {
      {"", ""},
      {std::string("\x0a\x05\x0a\x01", 4), invalid},                        // entry longer than the data
      {std::string("\x0a\xff\xff\xff\xff\x0f", 6), invalid},                // 4 GiB entry length
      {std::string("\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 11), invalid},  // varint past 64 bits
      {std::string("\x08\x01", 2), invalid},                                // entry as a varint
      {std::string("\x0b", 1), invalid},                                    // group
      {std::string("\x00\x01", 2), invalid},                                // field 0
      {std::string("\x0a\x03\x0a\x01\xff", 5), "proto: field GeoSite.country_code contains invalid UTF-8"},
      {std::string("\x0a\x04\x12\x02\x08", 5), invalid},                    // cut-off domain
      {std::string("\x0a\x04\x12\x02\x12\x00\x10\x01", 8), ""},             // unknown field 2 of the list skipped
      {std::string("\x0a\x07\x62\x05hello\x0a\x00", 11), ""},               // unknown field 12 of an entry skipped
      {std::string("\x0a\x02\x0d\x01", 4), invalid},                        // fixed32 cut off
      {std::string("\x0a\x04\x12\x02\x0a\x00", 6), invalid},                // domain.type as bytes
  };
  for (const auto& c : cases) {
    auto r = UnmarshalGeoSiteList(c.bytes);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << ::testing::PrintToString(c.bytes) << (r ? "" : r.error().Text());
    } else {
      // ASSERT is needed here, as the next line reads the error, which exists only on failure.
      ASSERT_FALSE(r) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(r.error().Text(), c.err) << ::testing::PrintToString(c.bytes);
    }
  }
  // Every cut of a valid list either fails or decodes; nothing reads past.
  std::string good("\x0a\x10\x0a\x02" "cn" "\x12\x0a\x08\x02\x12\x06" "a.test", 18);
  ASSERT_TRUE(UnmarshalGeoSiteList(good));
  // The results are dropped on purpose, since some cuts are valid; n = 0, for one, is an empty
  // list.
  for (size_t n = 0; n < good.size(); ++n) (void)UnmarshalGeoSiteList(good.substr(0, n));
  // The range holds only a prefix (tag 0x10, value 5). It decodes with an empty Ip, as the decoder
  // does not demand that fields be present.
  auto ip = UnmarshalGeoIPList(std::string("\x0a\x04\x12\x02\x10\x05", 6));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->Entry[0].Cidr[0].Prefix, 5u);
}

// The keyword and the expression contain capitals so that the two groups can be told apart by
// letter case.
std::vector<Domain> Sample() {
  return {
      {Domain_Type::Domain, "site.test", {}}, {Domain_Type::Full, "full.test", {}},
      {Domain_Type::Plain, "Adz", {}},        {Domain_Type::Regex, R"(^R\d+\.)", {}},
  };
}

TEST(DomainConditions, SuccinctAndMphDifferInLetterCase) {
  auto s = NewSuccinctMatcherGroup(Sample());
  auto m = NewMphMatcherGroup(Sample());
  ASSERT_TRUE(s && m);
  struct Case {
    const char* name;
    bool succinct, mph;
  };
  // "adz.site2.x" hits only the MPH group, whose keyword search folds case. "R1.x" hits only the
  // succinct group, because the MPH group lower-cases the name and ^R then finds "r1.x".
  const Case cases[] = {
      {"site.test", true, true},     {"a.site.test", true, true},  {"A.Site.Test", true, true},
      {"badsite.test", false, false}, {"full.test", true, true},   {"a.full.test", false, false},
      {"Adz.x", true, true},          {"adz.site2.x", false, true}, {"R1.x", true, false},
      {"r1.x", false, false},        {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*s)->ApplyDomain(c.name), c.succinct) << "succinct " << c.name;
    EXPECT_EQ((*m)->ApplyDomain(c.name), c.mph) << "mph " << c.name;
  }
  EXPECT_EQ((*s)->Count(), 4);
  EXPECT_EQ((*m)->Count(), 4);
  auto n = NewNotDomainMatcherGroup(*s);
  EXPECT_FALSE(n->ApplyDomain("site.test"));
  EXPECT_TRUE(n->ApplyDomain("other.test"));
  // The negation reports the count of the matcher it wraps.
  EXPECT_EQ(n->Count(), 4);
}

TEST(DomainConditions, EdgeCases) {
  // Unknown type: skipped by the succinct group, refused by the MPH group.
  std::vector<Domain> odd = {{static_cast<Domain_Type>(7), "x.test", {}}, {Domain_Type::Full, "y.test", {}}};
  auto s = NewSuccinctMatcherGroup(odd);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->ApplyDomain("y.test"));
  // The skipped entry must not turn into a match of some other type.
  EXPECT_FALSE((*s)->ApplyDomain("x.test"));
  auto m = NewMphMatcherGroup(odd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "unsupported domain type 7");
  // Only keywords: no set at all.
  auto kw = NewSuccinctMatcherGroup({{Domain_Type::Plain, "kw", {}}});
  ASSERT_TRUE(kw);
  EXPECT_TRUE((*kw)->ApplyDomain("akwb"));
  EXPECT_FALSE((*kw)->ApplyDomain("site.test"));
  // Errors end the build.
  EXPECT_FALSE(NewSuccinctMatcherGroup({{Domain_Type::Regex, "(", {}}}));
  // An unclosed parenthesis does not compile as an expression, and the error has to reach the
  // caller of either builder.
  EXPECT_FALSE(NewMphMatcherGroup({{Domain_Type::Regex, "(", {}}}));
  // The doubled dot leaves an empty label, which the domain set refuses.
  auto bad = NewSuccinctMatcherGroup({{Domain_Type::Full, "a..b", {}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid domain")) << bad.error().Text();
  // Empty list: counts 0, matches nothing.
  auto e = NewMphMatcherGroup({});
  ASSERT_TRUE(e);
  // The count is that of the entries given, so the placeholder key that MphMatcherGroup::Build
  // adds to an empty group must not show.
  EXPECT_EQ((*e)->Count(), 0);
  EXPECT_FALSE((*e)->ApplyDomain("site.test"));
}

CIDR Cidr(std::string ip, uint32_t bits) { return CIDR{std::move(ip), bits}; }

TEST(GeoIPCondition, RangesFamiliesAndErrors) {
  // Spells 2001:db8:: byte by byte, in network order.
  std::string v6(16, '\0');
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = char(0xb8);
  std::string mapped(16, '\0');
  // Spells ::ffff:1.2.0.0. With prefix 112 = 96 + 16 the first two IPv4 bytes are fixed and the
  // last two are free.
  mapped[10] = mapped[11] = char(0xff), mapped[12] = 1, mapped[13] = 2;
  auto m = NewGeoIPMatcher({Cidr(std::string("\x0a\0\0\0", 4), 8), Cidr(std::string("\x0a\x01\0\0", 4), 16),
                            Cidr(std::string("\x0b\0\0\0", 4), 8), Cidr(v6, 32), Cidr(mapped, 112),
                            Cidr(std::string("\xff\xff\xff\xff", 4), 32)});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Count(), 6);  // as given, before merging
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.1", true},   {"11.255.255.255", true}, {"12.0.0.0", false},     {"9.255.255.255", false},
      {"255.255.255.255", true}, {"2001:db8::1", true}, {"2001:db9::", false}, {"fe80::1%eth0", false},
      {"2001:db8::1%eth0", true}, {"1.2.0.1", false},  {"::ffff:1.2.0.1", true}, {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*m)->Match(IP(c.ip)), c.in) << c.ip;
  auto n = NewNotIpMatcherGroup(*m);
  EXPECT_FALSE(n->Match(IP("10.0.0.1")));
  EXPECT_TRUE(n->Match(IP("12.0.0.1")));

  // Five bytes fit neither family, and the message carries the raw bytes.
  auto five = NewGeoIPMatcher({Cidr("\x01\x02\x03\x04\x05", 8)});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Text(), "error when loading GeoIP: invalid IP: \x01\x02\x03\x04\x05");
  auto wide = NewGeoIPMatcher({Cidr(std::string("\x0a\0\0\0", 4), 33)});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Text(), "error when loading GeoIP: not valid ipcidr range: invalid Prefix");
  // 128 is the longest IPv6 prefix and is accepted; 129, like 33 for IPv4 above, is one too many.
  EXPECT_TRUE(NewGeoIPMatcher({Cidr(v6, 128)}));
  EXPECT_FALSE(NewGeoIPMatcher({Cidr(v6, 129)}));
  // Prefix 0 covers a whole family, so one range for each is needed to hold all addresses.
  auto all = NewGeoIPMatcher({Cidr(std::string(4, '\0'), 0), Cidr(std::string(16, '\0'), 0)});
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->Match(IP("255.255.255.255")));
  EXPECT_TRUE((*all)->Match(IP("ffff::")));
}

}  // namespace
}  // namespace zarvo::router
