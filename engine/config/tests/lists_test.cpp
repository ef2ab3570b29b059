/*
 * Checks how lists of domains and addresses in the configuration turn into matchers. Plain entries
 * are gathered into one set placed at the end, while rule-set, geosite and geoip references become
 * matchers of their own in list order. Domain lists and address lists go through parseDomain and
 * parseIPCIDR, which differ in which providers they accept and in how errors are worded. Providers
 * come from a fixed map, and geodata from files the fixture writes to a temporary home.
 */
#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/config/matchers.h"
#include "engine/config/tests/fixtures.h"
#include "engine/config/tests/test_util.h"
#include "engine/rules/common/geo.h"
#include "engine/rules/provider/ruleset.h"
#include "tests/support/log_capture.h"

namespace zarvo::config {
namespace {

using testutil::IP;
using constant::provider::RuleBehavior;

// One provider per behaviour, so a test can pick a fitting or an unfitting one by name.
RuleProviderMap Providers() {
  return {{"ads", InlineProvider("ads", RuleBehavior::Domain)},
          {"lan", InlineProvider("lan", RuleBehavior::IPCIDR)},
          {"mixed", InlineProvider("mixed", RuleBehavior::Classical)}};
}

TEST(DomainList, PlainEntriesMakeOneSetLast) {
  // An empty list succeeds with no matcher at all, not with an empty set.
  auto empty = parseDomain({}, nullptr, "sniffer.skip-domain", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // References come out in order and repeats stay: ads, then mixed and ads from the comma list,
  // then the set of +.a.lan and b.lan. The prefix is accepted in upper case.
  auto r = parseDomain({"+.a.lan", "rule-set:ads", "b.lan", "RULE-SET:mixed,ads"}, nullptr, "sniffer.force-domain",
                       Providers());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 4u) << "three references, then the set";
  auto rs = std::dynamic_pointer_cast<const rules::provider::RuleSet>((*r)[1]);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->Payload(), "mixed");
  // The matcher carries the name of the list it was read from.
  EXPECT_EQ(rs->Adapter(), "sniffer.force-domain");
  EXPECT_EQ(std::dynamic_pointer_cast<const rules::provider::RuleSet>((*r)[2])->Payload(), "ads");
  const auto& set = r->back();
  ASSERT_NE(dynamic_cast<const DomainSetMatcher*>(set.get()), nullptr);
  EXPECT_TRUE(set->MatchDomain("x.a.lan"));
  EXPECT_TRUE(set->MatchDomain("b.lan"));
  EXPECT_FALSE(set->MatchDomain("c.lan"));
}

// A set is added even though the list has no plain entry, because the builder already held a
// pattern. A caller can't go on using those patterns through the builder afterwards.
TEST(DomainList, PrefilledBuilderEndsInTheSet) {
  trie::DomainSetBuilder builder;
  ASSERT_TRUE(builder.Insert("dns.example"));
  auto r = parseDomain({"rule-set:ads"}, &builder, "dns.fake-ip-filter", Providers());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE(r->back()->MatchDomain("dns.example"));
  EXPECT_TRUE(builder.Keys().empty()) << "the patterns were taken out";
}

// Positions count from zero over all entries, plain ones included, so the second entry is [1]. A
// bad reference is quoted along with its position; a bad plain domain such as b..lan, with its
// empty label, gets the position alone.
TEST(DomainList, ErrorsNameListPositionAndEntry) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  } cases[] = {
      {{"a.lan", "rule-set:nope"}, R"(sniffer.skip-domain[1] "rule-set:nope": not found rule-set: nope)"},
      {{"rule-set:lan"},
       R"(sniffer.skip-domain[0] "rule-set:lan": rule provider type error, expect domain,actual IPCIDR)"},
      {{"a.lan", "b..lan"}, "sniffer.skip-domain[1]: invalid domain"},
  };
  for (const auto& c : cases) {
    auto r = parseDomain(c.in, nullptr, "sniffer.skip-domain", Providers());
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
  auto wrapped = parseDomain({"rule-set:nope"}, nullptr, "x", {});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Causes().size(), 1u) << "the inner error stays reachable";
}

TEST(AddressList, PlainEntriesMergedIntoOneSetLast) {
  auto r = parseIPCIDR({"10.0.0.0/16", "rule-set:lan", "10.0.1.0/24", "fd00::/8"}, nullptr,
                       "sniffer.skip-dst-address", Providers());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  ASSERT_NE(dynamic_cast<const IpCidrSetMatcher*>(r->back().get()), nullptr);
  EXPECT_TRUE(r->back()->MatchIp(IP("10.0.1.9")));
  EXPECT_TRUE(r->back()->MatchIp(IP("fd00::1")));
  EXPECT_FALSE(r->back()->MatchIp(IP("10.1.0.1")));

  testing::LogCapture logs;
  // A classical provider is accepted with a log line, unlike the domain provider refused in the
  // next test. With no plain entry there is no set, so the size is 1.
  auto classical = parseIPCIDR({"rule-set:mixed"}, nullptr, "sniffer.skip-src-address", Providers());
  ASSERT_TRUE(classical);
  EXPECT_EQ(classical->size(), 1u);
  EXPECT_TRUE(logs.Has("mixed provider is Classical, only matching it contain ip rule")) << logs.All();
}

// Unlike domain lists, these messages carry neither list name nor position. A bare address is
// refused, since an entry needs its prefix length.
TEST(AddressList, ErrorsUnwrapped) {
  auto missing = parseIPCIDR({"rule-set:nope"}, nullptr, "x", Providers());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "not found rule-set: nope");
  auto domain = parseIPCIDR({"rule-set:ads"}, nullptr, "x", Providers());
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().Text(), "rule provider type error, expect ipcidr,actual Domain");
  auto bare = parseIPCIDR({"10.0.0.1"}, nullptr, "x", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), R"(netip.ParsePrefix("10.0.0.1"): no '/')");
}

class GeoLists : public GeoFixture {};

TEST_F(GeoLists, GeoSiteAndGeoIPReferences) {
  // Has to come before WriteGeoSite, which encodes its file with protoc.
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteGeoSite();
  WriteCountryDb();
  // The comma list gives one matcher per code, so the order is cn, private, cn again, then the set
  // of both plain names at index 3.
  auto d = parseDomain({"GEOSITE:cn,private", "a.lan", "geosite:cn", "b.lan"}, nullptr, "dns.fake-ip-filter", {});
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->size(), 4u);
  EXPECT_TRUE((*d)[0]->MatchDomain("www.cn.test"));
  EXPECT_TRUE((*d)[1]->MatchDomain("router.lan"));
  EXPECT_TRUE((*d)[3]->MatchDomain("b.lan"));

  // The code isn't in the written file, and the offline downloader can't supply another one.
  auto bad = parseDomain({"a.lan", "geosite:nope"}, nullptr, "dns.fake-ip-filter", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(R"(dns.fake-ip-filter[1] "geosite:nope": load GeoSite data error)"))
      << bad.error().Text();

  auto ip = parseIPCIDR({"geoip:CN,lan"}, nullptr, "sniffer.skip-src-address", {});
  ASSERT_TRUE(ip) << ip.error().Text();
  ASSERT_EQ(ip->size(), 2u);
  EXPECT_TRUE((*ip)[0]->MatchIp(IP("1.2.3.4")));
  EXPECT_FALSE((*ip)[0]->MatchIp(IP("8.8.8.8")));
  EXPECT_TRUE((*ip)[1]->MatchIp(IP("192.168.1.1")));
  auto g = std::dynamic_pointer_cast<const rules::common::GEOIP>((*ip)[0]);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Adapter(), "sniffer.skip-src-address");
}

}  // namespace
}  // namespace zarvo::config
