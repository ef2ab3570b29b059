// Shared pieces of the configuration tests: rule providers of a given
// behaviour and a home folder with small geodata files and no downloads.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/component/geodata/geodata.h"
#include "engine/component/geodata/router/tests/protoc_fixture.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path/path.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/peers.h"

namespace zarvo::config {

// Gives each behaviour a one-entry payload in its own syntax: a domain pattern, a prefix or a
// whole rule. A behaviour outside these three leaves the payload empty.
inline constant::provider::RuleProviderPtr InlineProvider(std::string name, constant::provider::RuleBehavior b) {
  std::vector<std::string> payload;
  if (b == constant::provider::RuleBehavior::Domain) payload = {"+.ads.test"};
  if (b == constant::provider::RuleBehavior::IPCIDR) payload = {"10.0.0.0/8"};
  if (b == constant::provider::RuleBehavior::Classical) payload = {"DOMAIN,x.test"};
  // The payload parameter hides the vector of the same name. The lambda captures nothing, so
  // moving that vector away in the return statement doesn't touch it.
  auto parse = [](std::string_view type, std::string_view payload, std::string_view target,
                  std::span<const std::string> params, const rules::logic::SubRuleTable* sub) {
    return rules::ParseRule(type, payload, target, params, sub);
  };
  return rules::provider::NewInlineProvider(std::move(name), b, std::move(payload), parse);
}

// Fails each download, so a test sees just the geodata files it wrote itself.
class OfflineGeo final : public geodata::Downloader {
 public:
  Result<void> Download(const std::string&, const std::string&) override { return Fail(Error("offline")); }
};

// GeoSite lists CN (cn.test) and PRIVATE (router.lan); the country database
// says CN for 1.2.3.0/24.
class GeoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the switch below, because TearDown has to put this folder back.
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(dir_.path());
    geodata::ResetForTesting();
    geodata::SetDownloader(std::make_shared<OfflineGeo>());
    mmdb::ReloadIP();
  }
  void TearDown() override {
    geodata::ResetForTesting();
    mmdb::ReloadIP();
    // The folder behind dir_ goes away with the fixture after TearDown, so home must stop pointing
    // at it here.
    path::Path().SetHomeDir(old_home_);
  }
  void WriteGeoSite() {
    testing::WriteWhole(dir_.File("GeoSite.dat"), testing::ProtocEncode("GeoSiteList", R"(
      entry { country_code: "CN" domain { type: Domain value: "cn.test" } }
      entry { country_code: "PRIVATE" domain { type: Full value: "router.lan" } })"));
  }
  void WriteCountryDb() {
    testing::MmdbWriter w("GeoIP2-Country");
    w.Insert("1.2.3.0/24", testing::MmdbMap{{"country", testing::MmdbMap{{"iso_code", "CN"}}}});
    testing::WriteWhole(dir_.File("geoip.vexadb"), w.Build());
    // SetUp reloaded before this file existed, so a second reload has to follow the write.
    mmdb::ReloadIP();
  }

  testing::TempDir dir_;
  std::string old_home_;
};

}  // namespace zarvo::config
