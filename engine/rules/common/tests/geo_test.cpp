#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/component/geodata/geodata.h"
#include "engine/rules/common/tests/test_util.h"
#include "tests/support/log_capture.h"
#include "engine/component/geodata/router/tests/protoc_fixture.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path/path.h"
#include "engine/rules/common/geo.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/peers.h"

namespace zarvo::rules::common {
namespace {

using testutil::IP;
using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;
using testing::MmdbMap;
using testing::MmdbUint32;
using testing::MmdbWriter;
using testing::WriteWhole;

class Offline final : public geodata::Downloader {
 public:
  Result<void> Download(const std::string&, const std::string&) override { return Fail(Error("offline")); }
};

Metadata Dst(std::string_view ip) {
  Metadata m;
  m.DstIP = IP(ip);
  return m;
}

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(dir_.path());
    geodata::ResetForTesting();
    geodata::SetDownloader(std::make_shared<Offline>());
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  void TearDown() override {
    geodata::ResetForTesting();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    path::Path().SetHomeDir(old_home_);
  }
  std::string File(const std::string& n) { return dir_.File(n); }
  void CountryDb(const std::string& code) {
    MmdbWriter w("GeoIP2-Country");
    w.Insert("1.2.3.0/24", MmdbMap{{"country", MmdbMap{{"iso_code", code}}}});
    w.Insert("::ffff:1.2.3.0/120", MmdbMap{{"country", MmdbMap{{"iso_code", code}}}});
    WriteWhole(File("geoip.vexadb.tmp"), w.Build());
    std::rename(File("geoip.vexadb.tmp").c_str(), File("geoip.vexadb").c_str());
    mmdb::ReloadIP();
  }
  void GeoIPList() {
    WriteWhole(File("GeoIP.dat"), testing::ProtocEncode("GeoIPList", R"(
      entry { country_code: "CN" cidr { ip: "\x01\x02\x03\x00" prefix: 24 } })"));
  }

  testing::TempDir dir_;
  std::string old_home_;
};

TEST_F(GeoRules, LanNeedsNoData) {
  for (const char* c : {"lan", "LAN", "Lan"}) {
    auto r = NewGEOIP(c, "P", false, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Payload(), "lan");
    for (const char* ip : {"192.168.1.1", "127.0.0.1", "::1", "224.0.0.1", "169.254.1.1", "0.0.0.0", "fd00::1"}) {
      Metadata m = Dst(ip);
      EXPECT_TRUE((*r)->Match(m, {}).matched) << ip;
      EXPECT_TRUE((*r)->MatchIp(IP(ip))) << ip;
    }
    Metadata pub = Dst("8.8.8.8");
    EXPECT_FALSE((*r)->Match(pub, {}).matched);
  }
}

TEST_F(GeoRules, DatabaseModeLooksUpOncePerFlow) {
  CountryDb("CN");
  auto cn = NewGEOIP("CN", "P", false, true);
  auto us = NewGEOIP("us", "Q", false, true);
  ASSERT_TRUE(cn && us) << (cn ? us.error().Text() : cn.error().Text());
  EXPECT_EQ((*cn)->RuleType(), RuleType::GeoIP);
  Metadata m = Dst("1.2.3.4");
  EXPECT_TRUE((*cn)->Match(m, {}).matched);
  ASSERT_TRUE(m.DstGeoIP.has_value());
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  // The database now says otherwise; the flow keeps its first answer.
  CountryDb("US");
  EXPECT_FALSE((*us)->Match(m, {}).matched);
  EXPECT_TRUE((*cn)->Match(m, {}).matched);
  Metadata fresh = Dst("1.2.3.4");
  EXPECT_TRUE((*us)->Match(fresh, {}).matched);
  // No record: an empty list is kept, and no rule matches.
  Metadata none = Dst("9.9.9.9");
  EXPECT_FALSE((*us)->Match(none, {}).matched);
  ASSERT_TRUE(none.DstGeoIP.has_value());
  EXPECT_TRUE(none.DstGeoIP->empty());
  // A "!" country reaches the data unchanged: no database code equals it.
  auto neg = NewGEOIP("!us", "P", false, true);
  ASSERT_TRUE(neg);
  Metadata m2 = Dst("9.9.9.9");
  EXPECT_FALSE((*neg)->Match(m2, {}).matched);
  // Source side.
  auto src = NewGEOIP("us", "P", true, true);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->RuleType(), RuleType::SrcGeoIP);
  Metadata s;
  s.SrcIP = IP("1.2.3.9");
  EXPECT_TRUE((*src)->Match(s, {}).matched);
  EXPECT_TRUE(s.SrcGeoIP.has_value());
  EXPECT_FALSE(s.DstGeoIP.has_value());
  EXPECT_TRUE((*us)->MatchIp(IP("1.2.3.4")));
  EXPECT_FALSE((*us)->MatchIp(netip::Addr()));
}

TEST_F(GeoRules, ResolvesUnlessNoResolve) {
  CountryDb("CN");
  auto resolving = NewGEOIP("cn", "P", false, false);
  auto nores = NewGEOIP("cn", "P", false, true);
  ASSERT_TRUE(resolving && nores);
  int calls = 0;
  Metadata m;
  m.Host = "site.test";
  RuleMatchHelper h;
  h.ResolveIP = [&] {
    ++calls;
    m.DstIP = IP("1.2.3.4");
  };
  Metadata by_name;
  by_name.Host = "site.test";
  EXPECT_FALSE((*nores)->Match(by_name, h).matched);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE((*resolving)->Match(m, h).matched);
  EXPECT_EQ(calls, 1);
}

TEST_F(GeoRules, GeodataModeAndFallbackView) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  geodata::SetGeodataMode(true);
  GeoIPList();
  testing::LogCapture logs;
  auto cn = NewGEOIP("cn", "P", false, true);
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE(logs.Has("Finished initial GeoIP rule cn => P, records: 1")) << logs.All();
  Metadata m = Dst("1.2.3.4");
  EXPECT_TRUE((*cn)->Match(m, {}).matched);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  Metadata out = Dst("5.5.5.5");
  EXPECT_FALSE((*cn)->Match(out, {}).matched);
  EXPECT_FALSE(out.DstGeoIP.has_value());  // negative answers are not kept
  auto neg = NewGEOIP("!cn", "P", false, true);
  ASSERT_TRUE(neg);
  Metadata out2 = Dst("5.5.5.5");
  EXPECT_TRUE((*neg)->Match(out2, {}).matched);

  auto missing = NewGEOIP("xx", "P", false, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("[GeoIP] failed to decode geodata file: GeoIP.dat")) << missing.error().Text();

  auto f = NewDnsFallbackFilter("CN");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->Rule().Adapter(), "dns.fallback-filter.geoip");
  EXPECT_FALSE((*f)->MatchIp(IP("10.0.0.1")));
  EXPECT_FALSE((*f)->MatchIp(IP("1.2.3.4")));
  EXPECT_TRUE((*f)->MatchIp(IP("5.5.5.5")));
  EXPECT_FALSE((*f)->MatchIp(netip::Addr()));
  auto lan = NewDnsFallbackFilter("lan");
  ASSERT_TRUE(lan);
  EXPECT_FALSE((*lan)->MatchIp(IP("10.0.0.1")));
  EXPECT_TRUE((*lan)->MatchIp(IP("5.5.5.5")));

  geodata::SetGeodataMode(false);
  CountryDb("CN");
  EXPECT_FALSE((*f)->MatchIp(IP("10.0.0.1")));
  EXPECT_FALSE((*f)->MatchIp(IP("1.2.3.4")));
  EXPECT_TRUE((*f)->MatchIp(IP("5.5.5.5")));
}

TEST_F(GeoRules, ConstructorErrors) {
  testing::LogCapture logs;
  auto g = NewGEOIP("cn", "P", false, false);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "can't download MMDB: offline");
  EXPECT_TRUE(logs.Has("can't initial GeoIP: can't download MMDB: offline"));
  auto s = NewGEOSITE("cn", "P");
  ASSERT_FALSE(s);
  EXPECT_TRUE(logs.Has("can't initial GeoSite: can't download GeoSite.dat: offline"));
  auto a = NewIPASN("1", "P", false, false);
  ASSERT_FALSE(a);
  EXPECT_TRUE(logs.Has("can't initial ASN: can't download ASN.mmdb: offline"));
}

TEST_F(GeoRules, IPASN) {
  MmdbWriter w("GeoLite2-ASN");
  w.Insert("1.2.3.0/24", MmdbMap{{"autonomous_system_number", MmdbUint32{64500}},
                                 {"autonomous_system_organization", "Example Net"}});
  WriteWhole(File("ASN.mmdb"), w.Build());
  auto a = NewIPASN("64500", "P", false, true);
  auto prefixed = NewIPASN("AS64500", "P", false, true);
  ASSERT_TRUE(a && prefixed) << (a ? "" : a.error().Text());
  EXPECT_EQ((*a)->RuleType(), RuleType::IPASN);
  EXPECT_EQ((*a)->Payload(), "64500");
  Metadata m = Dst("1.2.3.4");
  EXPECT_TRUE((*a)->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "64500 Example Net");
  Metadata m2 = Dst("1.2.3.4");
  EXPECT_FALSE((*prefixed)->Match(m2, {}).matched);
  EXPECT_EQ(m2.DstIPASN, "64500 Example Net");  // kept whether or not it matches
  Metadata m3 = Dst("9.9.9.9");
  EXPECT_FALSE((*a)->Match(m3, {}).matched);
  EXPECT_EQ(m3.DstIPASN, "0 ");
  auto src = NewIPASN("64500", "P", true, true);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->RuleType(), RuleType::SrcIPASN);
  Metadata s;
  s.SrcIP = IP("1.2.3.4");
  EXPECT_TRUE((*src)->Match(s, {}).matched);
  EXPECT_EQ(s.SrcIPASN, "64500 Example Net");
  Metadata nothing;
  EXPECT_FALSE((*src)->Match(nothing, {}).matched);
}

TEST_F(GeoRules, GeoSite) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteWhole(File("GeoSite.dat"), testing::ProtocEncode("GeoSiteList", R"(
    entry { country_code: "CN" domain { type: Domain value: "cn.test" } domain { type: Full value: "x.test" } })"));
  testing::LogCapture logs;
  auto r = NewGEOSITE("Cn", "P");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(logs.Has("Finished initial GeoSite rule Cn => P, records: 2")) << logs.All();
  EXPECT_EQ((*r)->Payload(), "Cn");
  EXPECT_EQ((*r)->RuleType(), RuleType::GeoSite);
  Metadata m;
  m.Host = "a.cn.test";
  EXPECT_TRUE((*r)->Match(m, {}).matched);
  Metadata sniffed;
  sniffed.Host = "a.cn.test";
  sniffed.SniffHost = "other.test";
  EXPECT_FALSE((*r)->Match(sniffed, {}).matched);
  Metadata none;
  none.DstIP = IP("1.2.3.4");
  EXPECT_FALSE((*r)->Match(none, {}).matched);
  EXPECT_TRUE((*r)->MatchDomain("x.test"));
  EXPECT_FALSE((*r)->MatchDomain(""));
  auto missing = NewGEOSITE("nope", "P");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("load GeoSite data error, failed to decode geodata file"))
      << missing.error().Text();
}

}  // namespace
}  // namespace zarvo::rules::common
