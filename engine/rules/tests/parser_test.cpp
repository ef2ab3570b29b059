/*
 * Takes rule lines from text to finished rules and checks their kind, payload, target and
 * matching, as well as the exact error texts of rejected lines. A global test environment first
 * points the home folder at an empty temporary one and installs a downloader that fails, so geo
 * rules behave the same on every machine. Tables cover the known keywords and errors, and a final
 * test feeds the parser random lines to show that each ends as a usable rule or an error.
 */
#include "engine/rules/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/text/strconv.h"
#include "engine/component/geodata/geodata.h"
#include "engine/constant/path/path.h"
#include "engine/rules/common/base.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/wrapper/wrapper.h"
#include "tests/support/peers.h"

namespace zarvo::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using Kind = constant::RuleType;

// Geo rules look for their data in an empty home folder, and downloads
// fail at once: no test here reaches the network or the user's files.
class Offline final : public geodata::Downloader {
 public:
  // The text "offline" reappears at the end of the geo messages expected in ErrorTexts, so the two
  // must change together.
  Result<void> Download(const std::string&, const std::string&) override { return Fail(Error("offline")); }
};
// googletest runs SetUp once before the first test and TearDown after the last, so all tests in
// the binary share this home folder and downloader.
class GeoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testing::TempDir>();
    path::Path().SetHomeDir(home_->path());
    geodata::SetDownloader(std::make_shared<Offline>());
  }
  void TearDown() override { geodata::SetDownloader(nullptr); }

 private:
  // Held as a member so that the folder object lives through the whole run, not just through
  // SetUp.
  std::unique_ptr<testing::TempDir> home_;
};
// Initialising a namespace-scope variable registers the environment before the tests run.
// googletest takes ownership of the object, so it must not be deleted here; the variable itself is
// never read.
[[maybe_unused]] ::testing::Environment* const kGeoEnv = ::testing::AddGlobalTestEnvironment(new GeoEnvironment);

// On failure this records the error and returns null instead of stopping the test, so callers must
// assert the pointer before using it.
RulePtr MustLine(std::string_view line) {
  auto r = ParseRuleLine(line);
  EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

TEST(ParseRule, KeywordTable) {
  struct Case {
    std::string_view line;
    Kind type;
    std::string_view payload, adapter;
  };
  const Case cases[] = {
      {"domain-suffix,Shop.TEST,Proxy", Kind::DomainSuffix, "shop.test", "Proxy"},
      {"DOMAIN,\xC3\x84.TEST,P", Kind::Domain, "\xC3\xA4.test", "P"},
      {"DOMAIN-KEYWORD,GOO,P", Kind::DomainKeyword, "goo", "P"},
      {"DOMAIN-REGEX,^(A|b),c$,DIRECT", Kind::DomainRegex, "^(A|b),c$", "DIRECT"},
      {"DOMAIN-WILDCARD,*.SHOP.test,P", Kind::DomainWildcard, "*.shop.test", "P"},
      {"IP-CIDR,10.1.2.3/8,P", Kind::IPCIDR, "10.1.2.3/8", "P"},
      {"IP-CIDR6,2001:DB8::/32,P", Kind::IPCIDR, "2001:db8::/32", "P"},
      {"IP-CIDR,10.0.0.0/8,P,src", Kind::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", Kind::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"IP-SUFFIX,0.0.0.8/8,P", Kind::IPSuffix, "0.0.0.8/8", "P"},
      {"IP-SUFFIX,0.0.0.8/8,P,src", Kind::SrcIPSuffix, "0.0.0.8/8", "P"},
      {"SRC-IP-SUFFIX,::1/16,P", Kind::SrcIPSuffix, "::1/16", "P"},
      {"SRC-PORT,1000-2000,P", Kind::SrcPort, "1000-2000", "P"},
      {"DST-PORT,443/8000-9000,P", Kind::DstPort, "443/8000-9000", "P"},
      {"IN-PORT,7890,P", Kind::InPort, "7890", "P"},
      {"DSCP,46,P", Kind::DSCP, "46", "P"},
      {"IN-USER,alice/bob,P", Kind::InUser, "alice/bob", "P"},
      {"IN-NAME,Mixed,P", Kind::InName, "Mixed", "P"},
      {"IN-TYPE,socks/http,P", Kind::InType, "SOCKS/HTTP", "P"},
      {"PROCESS-NAME,Browser.EXE,P", Kind::ProcessName, "Browser.EXE", "P"},
      {"PROCESS-PATH,C:\\A\\B.exe,P", Kind::ProcessPath, "C:\\A\\B.exe", "P"},
      {"PROCESS-NAME-REGEX,^a{1,2}$,P", Kind::ProcessNameRegex, "^a{1,2}$", "P"},
      {"PROCESS-PATH-REGEX,Apps,P", Kind::ProcessPathRegex, "Apps", "P"},
      {"PROCESS-NAME-WILDCARD,*.EXE,P", Kind::ProcessNameWildcard, "*.EXE", "P"},
      {"PROCESS-PATH-WILDCARD,C:\\*,P", Kind::ProcessPathWildcard, "C:\\*", "P"},
      {"REMATCH-NAME,Again,P", Kind::RematchName, "Again", "P"},
      {"NETWORK,UDP,P", Kind::Network, "udp", "P"},
      {"network,tcp,P", Kind::Network, "tcp", "P"},
      {"MATCH,DIRECT", Kind::Match, "", "DIRECT"},
      {"MATCH", Kind::Match, "", ""},
      {"AND,((DOMAIN,a.test),(NETWORK,TCP)),P", Kind::AND, "((Domain,a.test) && (Network,tcp))", "P"},
      {"OR,((DOMAIN,a.test),(NETWORK,TCP)),P", Kind::OR, "((Domain,a.test) || (Network,tcp))", "P"},
      {"NOT,((DST-PORT,443)),P", Kind::NOT, "(!(DstPort,443))", "P"},
      {"SUB-RULE,(NETWORK,TCP),set", Kind::SubRules, "(NETWORK,TCP)", "set"},
  };
  for (const auto& c : cases) {
    RulePtr rule = MustLine(c.line);
    ASSERT_TRUE(rule) << c.line;
    EXPECT_EQ(rule->RuleType(), c.type) << c.line;
    EXPECT_EQ(rule->Payload(), c.payload) << c.line;
    // The target keeps its letter case. MATCH has no payload, so the field right after the keyword
    // is its target, and a bare MATCH has an empty one.
    EXPECT_EQ(rule->Adapter(), c.adapter) << c.line;
    EXPECT_TRUE(rule->ProviderNames().empty()) << c.line;
  }
}

// Source and no-resolve as the parameters say, forced for the SRC- keywords,
// seen in whether a destination known by name gets resolved.
TEST(ParseRule, AddressParameters) {
  struct Case {
    std::string_view line;
    bool source, resolves;
  };
  // The parameter is case-sensitive: NO-RESOLVE is not recognised, so that rule still resolves.
  // src is found after an unknown parameter too, and a rule on the source never resolves, since
  // the source address is already known.
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,P", false, true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", false, false},
      {"IP-CIDR,10.0.0.0/8,P,NO-RESOLVE", false, true},
      {"IP-CIDR,10.0.0.0/8,P,src", true, false},
      {"IP-CIDR,10.0.0.0/8,P,x,src", true, false},
      {"SRC-IP-CIDR,10.0.0.0/8,P", true, false},
      {"IP-SUFFIX,0.0.0.1/8,P", false, true},
      {"IP-SUFFIX,0.0.0.1/8,P,no-resolve", false, false},
      {"SRC-IP-SUFFIX,0.0.0.1/8,P", true, false},
  };
  for (const auto& c : cases) {
    RulePtr rule = MustLine(c.line);
    ASSERT_TRUE(rule);
    Metadata m;
    m.Host = "name.test";
    m.SrcIP = *netip::ParseAddr("10.0.0.1");
    int calls = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&] {
      ++calls;
      m.DstIP = *netip::ParseAddr("10.0.0.1");
    };
    // A source rule matches at once and a resolving rule matches after one call, so only the two
    // rows with a lower-case no-resolve expect a miss.
    EXPECT_EQ(rule->Match(m, h).matched, c.source || c.resolves) << c.line;
    EXPECT_EQ(calls, c.resolves ? 1 : 0) << c.line;
    // The cast gives null for the suffix rules, so the flags are checked on CIDR rules only; the
    // others are judged by their matches and resolver calls.
    if (auto* cidr = dynamic_cast<const common::IPCIDR*>(rule.get())) {
      EXPECT_EQ(cidr->IsSourceIP(), c.source) << c.line;
      EXPECT_EQ(cidr->NoResolveIP(), !c.resolves) << c.line;
    }
  }
}

TEST(ParseRule, GeoKeywords) {
  struct Case {
    std::string_view line;
    Kind kind;
  };
  // "lan" needs no geo database: these lines parse although every download fails, while the CN
  // lines in ErrorTexts do not. The private addresses below count as lan.
  const Case cases[] = {{"GEOIP,LAN,P", Kind::GeoIP}, {"SRC-GEOIP,lan,P", Kind::SrcGeoIP}};
  for (const auto& c : cases) {
    RulePtr r = MustLine(c.line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->RuleType(), c.kind);
    EXPECT_EQ(r->Payload(), "lan");
    Metadata m;
    m.DstIP = *netip::ParseAddr("192.168.1.1");
    m.SrcIP = *netip::ParseAddr("10.0.0.1");
    EXPECT_TRUE(r->Match(m, {}).matched) << c.line;
  }
}

TEST(ParseRule, ErrorTexts) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  // Messages name the keyword in upper case even if the line had it in lower case. A payload of
  // nothing but a space counts as missing, as the REMATCH-NAME row shows. Unknown keywords are
  // reported whether or not a target follows. The DSCP row sits just past the limit of 63.
  const Case cases[] = {
      {"DOMAIN,,P", "missing subsequent parameters: DOMAIN"},
      {"domain", "missing subsequent parameters: DOMAIN"},
      {"", "missing subsequent parameters: "},
      {"FOO,x,P", "unsupported rule type: FOO"},
      {"foo,x", "unsupported rule type: FOO"},
      {"UID,1000,P", "uid rule not support this platform"},
      {"GEOIP,CN,P", "can't download MMDB: offline"},
      {"SRC-GEOIP,CN,P", "can't download MMDB: offline"},
      {"GEOSITE,cn,P", "can't download GeoSite.dat: offline"},
      {"IP-ASN,64500,P", "can't download ASN.mmdb: offline"},
      {"SRC-IP-ASN,64500,P", "can't download ASN.mmdb: offline"},
      // constructor errors pass through unchanged
      {"DST-PORT,*,P", "payloadRule error"},
      {"IP-CIDR,10.0.0.0,P", "payloadRule error"},
      {"IP-SUFFIX,10.0.0.0,P", "payloadRule error"},
      {"NETWORK,all,P", "unsupported network type, only TCP/UDP"},
      {"IN-NAME,a//b,P", "in name couldn't be empty"},
      {"IN-USER,/,P", "in user couldn't be empty"},
      {"IN-TYPE,foo,P", "unknown type: FOO"},
      {"REMATCH-NAME, ,P", "missing subsequent parameters: REMATCH-NAME"},
      {"DSCP,64,P", "DSCP couldn't be negative or exceed 63"},
      {"AND,x,P", "payload format error"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),P", "not rule must contain one rule"},
      {"SUB-RULE,x,set", "Sub-Rule rule must contain one rule"},
      {"SUB-RULE,,set", "missing subsequent parameters: SUB-RULE"},
  };
  for (const auto& c : cases) {
    auto r = ParseRuleLine(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().Text(), c.error) << c.line;
  }
  // The keyword is matched as given: callers upper-case it.
  auto lower = ParseRule("domain", "a.test", "P", {});
  // Only ParseRuleLine upper-cases, which is why "domain-suffix" is accepted in KeywordTable while
  // the same spelling style fails here.
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Text(), "unsupported rule type: domain");
  // 70000 exceeds the highest port, 65535. The error is compared by identity here, so callers can
  // test for it without relying on its text.
  EXPECT_TRUE(Is(ParseRuleLine("DST-PORT,70000,P").error(), common::ErrPayload()));
  // rfind with position 0 returns 0 only if the text starts with this prefix; the detail after it
  // is left open.
  EXPECT_EQ(ParseRuleLine("DOMAIN-REGEX,(,P").error().Text().rfind("error parsing regexp", 0), 0u);
}

// Lines assembled from rule-line fragments (fixed seed): each gives a rule
// or an error, and a rule answers Match, Payload and ProviderNames on
// arbitrary flows, wrapped or not.
TEST(ParseRule, AnyLineGivesARuleOrAnError) {
  // Commas and brackets are repeated to make them likelier, so that more lines have the shape of a
  // rule. The NUL fragment needs its explicit length, as a plain literal would end up empty, and
  // "\xff" is a byte that is not valid UTF-8.
  const std::string_view fragments[] = {
      "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-REGEX", "DOMAIN-WILDCARD", "IP-CIDR", "SRC-IP-SUFFIX", "DST-PORT", "DSCP",
      "IN-TYPE", "PROCESS-NAME-REGEX", "PROCESS-PATH-WILDCARD", "NETWORK", "MATCH", "AND", "OR", "NOT",
      "SUB-RULE", "UID", "GEOIP", ",", ",", ",", "(", "(", ")", ")", "a.test", "10.0.0.0/8", "::1/16", "*", "?",
      "443/80-90", "tcp", "socks", "no-resolve", "src", " ", "\t", std::string_view("\0", 1), "\xff", "\xC3\xA4",
      "((", "))", "(.*)+", "[a-", "/", "-", "70000"};
  // The standard fixes the output of mt19937 for a given seed, and plain modulo is used instead of
  // a library distribution, so a failing line comes up again on every run and platform.
  std::mt19937 rng(424242);
  int rules = 0, errors = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) line += fragments[rng() % std::size(fragments)];
    auto r = ParseRuleLine(line);
    if (!r) {
      ++errors;
      // Quoted because a line may hold NUL, tab or invalid bytes that would garble the failure
      // message.
      EXPECT_FALSE(r.error().Text().empty()) << text::Quote(line);
      continue;
    }
    ++rules;
    ASSERT_TRUE(*r) << text::Quote(line);
    auto wrapped = wrapper::NewRuleWrapper(*r);
    Metadata m;
    // The line itself serves as host, process and path, so the odd bytes also reach the matchers
    // and not just the parser.
    m.Host = line;
    m.Process = line;
    m.ProcessPath = line;
    RuleMatchHelper h;
    // All three callbacks are filled in, so rules that resolve, look up a process or ask about a
    // pass rule can go down those paths.
    h.ResolveIP = [&] { m.DstIP = *netip::ParseAddr("10.1.2.3"); };
    h.FindProcess = [] {};
    h.CheckPassRule = [](std::string_view) { return false; };
    wrapped->Match(m, h);
    (*r)->Payload();
    (*r)->ProviderNames();
  }
  // The fragments make both outcomes common; the point is that none faults.
  EXPECT_GT(rules, 0);
  // Together the two checks keep the loop from passing emptily, with every line rejected or every
  // line accepted.
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace zarvo::rules
