#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/common/text/strconv.h"
#include "engine/common/utils/ranges.h"
#include "engine/rules/common/domain.h"
#include "engine/rules/common/inbound.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/common/port.h"
#include "engine/rules/common/process.h"
#include "engine/rules/common/tests/test_util.h"

namespace zarvo::rules::common {
namespace {

using testutil::IP;
using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;
using Kind = constant::RuleType;

template <class T>
RulePtr Must(Result<std::shared_ptr<T>> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? RulePtr(*r) : nullptr;
}

// Tests the rule on a copy of m; a match must name the rule's target.
bool Matches(const constant::Rule& rule, Metadata m, const RuleMatchHelper& h = {}) {
  constant::RuleMatch a = rule.Match(m, h);
  if (a.matched) {
    EXPECT_EQ(a.adapter, rule.Adapter());
  }
  if (!a.matched) {
    EXPECT_EQ(a.adapter, "");
  }
  return a.matched;
}

Metadata Host(std::string host, std::string sniffed = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniffed);
  return m;
}

TEST(DomainRules, MatchTheRuleHostAsItIs) {
  struct Case {
    RulePtr rule;
    std::string host, sniffed;
    bool match;
  };
  auto suffix = NewDomainSuffix("shop.test", "P");
  auto domain = NewDomain("a.test", "P");
  auto keyword = NewDomainKeyword("goo", "P");
  auto wild = NewDomainWildcard("*.shop.test", "P");
  auto one = NewDomainWildcard("a?c", "P");
  auto any = NewDomainWildcard("*", "P");
  auto re = Must(NewDomainRegex(R"(^IMG\.)", "P"));
  auto empty_re = Must(NewDomainRegex("^$", "P"));
  const Case cases[] = {
      {suffix, "shop.test", "", true},
      {suffix, "img.shop.test", "", true},
      {suffix, "a.b.shop.test", "", true},
      {suffix, "badshop.test", "", false},
      {suffix, "shop.test.x", "", false},
      {suffix, "Img.Shop.Test", "", false},  // hosts are not lower-cased here
      {suffix, "", "", false},
      {domain, "a.test", "", true},
      {domain, "b.a.test", "", false},
      {domain, "A.test", "", false},
      {keyword, "www.google.test", "", true},
      {keyword, "goo", "", true},
      {keyword, "go.o", "", false},
      {wild, "a.b.shop.test", "", true},
      {wild, "shop.test", "", false},
      {one, "abc", "", true},
      {one, "ac", "", false},
      {any, "", "", true},  // "*" fits a flow without any host
      {re, "img.shop.test", "", true},
      {re, "IMG.shop.test", "", true},  // the pattern ignores case
      {re, "a.img.shop.test", "", false},
      {empty_re, "", "", true},
      // the sniffed host wins over the host
      {domain, "x.test", "a.test", true},
      {domain, "a.test", "x.test", false},
      {suffix, "", "cdn.shop.test", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(*c.rule, Host(c.host, c.sniffed)), c.match)
        << constant::String(c.rule->RuleType()) << " " << c.rule->Payload() << " on " << c.host << "/" << c.sniffed;
  }
  EXPECT_EQ(suffix->Payload(), "shop.test");
  EXPECT_EQ(re->Payload(), R"(^IMG\.)");
  EXPECT_EQ(re->RuleType(), Kind::DomainRegex);
  EXPECT_EQ(wild->RuleType(), Kind::DomainWildcard);
  EXPECT_TRUE(re->ProviderNames().empty());
}

TEST(DomainRules, RegexErrorsPassThrough) {
  auto r = NewDomainRegex("(", "P");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("error parsing regexp", 0), 0u) << r.error().Text();
}

// Client host names are up to 255 arbitrary bytes (NUL and invalid UTF-8
// included). Every domain kind answers without fault, and as a plain byte
// reading of the host says it should.
TEST(DomainRules, ArbitraryHostBytes) {
  auto suffix = NewDomainSuffix("a.b", "P");
  auto keyword = NewDomainKeyword(std::string("\0a", 2), "P");
  auto exact = NewDomain(std::string("a\0", 2), "P");
  auto wild = NewDomainWildcard("*a?b*", "P");
  auto re = Must(NewDomainRegex("a", "P"));
  auto uni = Must(NewDomainRegex(R"(\p{L}\d|\xFF|\x{FFFD})", "P"));
  auto back = Must(NewDomainRegex(R"((a+)+b)", "P"));
  std::mt19937 rng(0x5eed);
  const char alphabet[] = {'a', 'A', 'b', '.', '\0', '\xff', '\xc3', '\xa4', '\x80', '1', '*', '?'};
  for (int i = 0; i < 3000; ++i) {
    std::string host;
    const size_t len = i % 3 == 0 ? 255 : rng() % 256;
    for (size_t k = 0; k < len; ++k) host += i % 2 ? alphabet[rng() % sizeof alphabet] : static_cast<char>(rng());
    SCOPED_TRACE(text::Quote(host));
    const bool has_a = host.find_first_of("aA") != std::string::npos;
    EXPECT_EQ(Matches(*re, Host(host)), has_a);
    EXPECT_EQ(Matches(*keyword, Host(host)), host.find(std::string("\0a", 2)) != std::string::npos);
    EXPECT_EQ(Matches(*exact, Host(host)), host == std::string("a\0", 2));
    const bool ends = host == "a.b" || (host.size() > 3 && host.ends_with(".a.b"));
    EXPECT_EQ(Matches(*suffix, Host(host)), ends);
    Matches(*wild, Host(host));
    Matches(*uni, Host(host));
    Matches(*back, Host(host));
  }
}

TEST(PortRules, SelectThePortAndTestTheRanges) {
  struct Case {
    RulePtr rule;
    uint16_t src, dst, in;
    bool match;
  };
  auto dst = Must(NewPort("443/8000-9000", "P", Kind::DstPort));
  auto swapped = Must(NewPort("9000-8000", "P", Kind::DstPort));
  auto src = Must(NewPort("1000-2000", "P", Kind::SrcPort));
  auto in = Must(NewPort("[7890]", "P", Kind::InPort));
  auto top = Must(NewPort("65535", "P", Kind::DstPort));
  const Case cases[] = {
      {dst, 0, 443, 0, true},    {dst, 0, 8500, 0, true},  {dst, 0, 8000, 0, true},   {dst, 0, 9000, 0, true},
      {dst, 443, 80, 443, false}, {dst, 0, 9001, 0, false}, {swapped, 0, 8500, 0, true}, {src, 1500, 80, 0, true},
      {src, 80, 1500, 1500, false}, {in, 0, 0, 7890, true},  {in, 7890, 7890, 0, false}, {top, 0, 65535, 0, true},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.SrcPort = c.src;
    m.DstPort = c.dst;
    m.InPort = c.in;
    EXPECT_EQ(Matches(*c.rule, m), c.match) << c.rule->Payload() << " " << c.src << "/" << c.dst << "/" << c.in;
  }
  EXPECT_EQ(dst->Payload(), "443/8000-9000");
  EXPECT_EQ(swapped->Payload(), "9000-8000");
  EXPECT_EQ(src->RuleType(), Kind::SrcPort);
  EXPECT_EQ(in->RuleType(), Kind::InPort);
}

TEST(PortRules, Errors) {
  std::string many;
  for (int i = 1; i <= 29; ++i) many += (i > 1 ? "/" : "") + std::to_string(i);
  struct Case {
    std::string payload;
    std::string_view prefix;  // the text starts with this
    bool wraps_range_error;
  };
  const Case cases[] = {
      {"*", "payloadRule error", false},
      {" ", "payloadRule error", false},
      {"70000", "payloadRule error, invalid range: 70000", true},
      {"1-2-3", "payloadRule error, invalid range: 1-2-3", true},
      {"abc", "payloadRule error, invalid range: abc", true},
      {many, "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges", true},
  };
  for (const auto& c : cases) {
    auto r = NewPort(c.payload, "P", Kind::DstPort);
    ASSERT_FALSE(r.has_value()) << c.payload;
    EXPECT_EQ(r.error().Text().substr(0, c.prefix.size()), c.prefix) << r.error().Text();
    EXPECT_TRUE(Is(r.error(), ErrPayload()));
    if (!c.wraps_range_error) {
      EXPECT_EQ(r.error().Text(), "payloadRule error");
    }
  }
  auto too_many = NewPort(many, "P", Kind::DstPort);
  EXPECT_TRUE(Is(too_many.error(), utils::ErrIntRanges()));
  EXPECT_TRUE(NewPort(many.substr(0, many.rfind('/')), "P", Kind::DstPort).has_value());  // 28 ranges
}

TEST(DSCPRules, RangesUpTo63) {
  auto ef = Must(NewDSCP("46", "P"));
  auto any = Must(NewDSCP("*", "P"));
  auto low = Must(NewDSCP("0-7/63", "P"));
  for (int v = 0; v < 64; ++v) {
    Metadata m;
    m.DSCP = static_cast<uint8_t>(v);
    EXPECT_EQ(Matches(*ef, m), v == 46) << v;
    EXPECT_TRUE(Matches(*any, m)) << v;
    EXPECT_EQ(Matches(*low, m), v <= 7 || v == 63) << v;
  }
  EXPECT_EQ(ef->Payload(), "46");
  EXPECT_EQ(any->Payload(), "*");
  EXPECT_EQ(ef->RuleType(), Kind::DSCP);

  for (std::string_view bad : {"64", "10-70", "0-63/64"}) {
    auto r = NewDSCP(bad, "P");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "DSCP couldn't be negative or exceed 63");
  }
  for (std::string_view bad : {"300", "-1", "x"}) {
    auto r = NewDSCP(bad, "P");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text().rfind("parse DSCP rule fail: invalid range: ", 0), 0u) << r.error().Text();
  }
}

TEST(InboundRules, NamesUsersAndKinds) {
  struct Case {
    RulePtr rule;
    std::function<void(Metadata&)> flow;
    bool match;
  };
  auto name = Must(NewInName("mixed/ socks-in ", "P"));
  auto user = Must(NewInUser("alice/bob", "P"));
  auto rematch = Must(NewRematchName("again", "P"));
  auto kinds = Must(NewInType("socks/http", "P"));
  auto inner = Must(NewInType(" inner ", "P"));
  auto kind = [](constant::Type t) { return [t](Metadata& m) { m.Type = t; }; };
  const Case cases[] = {
      {name, [](Metadata& m) { m.InName = "mixed"; }, true},
      {name, [](Metadata& m) { m.InName = "socks-in"; }, true},
      {name, [](Metadata& m) { m.InName = "Mixed"; }, false},
      {name, [](Metadata& m) { m.InName = " socks-in "; }, false},
      {name, [](Metadata&) {}, false},
      {user, [](Metadata& m) { m.InUser = "bob"; }, true},
      {user, [](Metadata& m) { m.InUser = "carol"; }, false},
      {user, [](Metadata& m) { m.InName = "alice"; }, false},
      {rematch, [](Metadata& m) { m.RematchName = "again"; }, true},
      {rematch, [](Metadata& m) { m.RematchName = "AGAIN"; }, false},
      {kinds, kind(constant::Type::SOCKS4), true},
      {kinds, kind(constant::Type::SOCKS5), true},
      {kinds, kind(constant::Type::HTTP), true},
      {kinds, kind(constant::Type::HTTPS), false},
      {kinds, kind(constant::Type::INNER), false},
      {inner, kind(constant::Type::INNER), true},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Type = constant::Type::TUN;
    c.flow(m);
    EXPECT_EQ(Matches(*c.rule, m), c.match) << c.rule->Payload();
  }
  EXPECT_EQ(kinds->Payload(), "SOCKS/HTTP");
  EXPECT_EQ(name->Payload(), "mixed/ socks-in ");
  EXPECT_EQ(name->RuleType(), Kind::InName);
  EXPECT_EQ(user->RuleType(), Kind::InUser);
  EXPECT_EQ(rematch->RuleType(), Kind::RematchName);
  EXPECT_EQ(kinds->RuleType(), Kind::InType);
}

// A constructor of (payload, target) as one shape for tables.
template <auto New>
Result<RulePtr> Make(std::string_view payload) {
  auto r = New(payload, "P");
  if (!r) return Fail(r.error());
  return RulePtr(*r);
}

TEST(InboundRules, Errors) {
  struct Case {
    Result<RulePtr> (*make)(std::string_view);
    std::string_view payload, error;
  };
  const Case cases[] = {
      {Make<NewInName>, "a//b", "in name couldn't be empty"},
      {Make<NewInName>, "a/ ", "in name couldn't be empty"},
      {Make<NewInUser>, "/", "in user couldn't be empty"},
      {Make<NewRematchName>, "x/\t", "rematch name couldn't be empty"},
      {Make<NewInType>, "http//", "in type couldn't be empty"},
      {Make<NewInType>, "http/foo", "unknown type: FOO"},
      {Make<NewInType>, "socks5/socks", ""},
      {Make<NewNetworkType>, "all", "unsupported network type, only TCP/UDP"},
      {Make<NewNetworkType>, " tcp", "unsupported network type, only TCP/UDP"},
  };
  for (const auto& c : cases) {
    auto r = c.make(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.payload;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.payload;
    EXPECT_EQ(r.error().Text(), c.error) << c.payload;
  }
}

TEST(NetworkRules, TcpOrUdpInAnyCase) {
  auto udp = Must(NewNetworkType("udp", "P"));
  auto tcp = Must(NewNetworkType("Tcp", "P"));
  Metadata m;
  m.NetWork = constant::NetWork::UDP;
  EXPECT_TRUE(Matches(*udp, m));
  EXPECT_FALSE(Matches(*tcp, m));
  m.NetWork = constant::NetWork::TCP;
  EXPECT_FALSE(Matches(*udp, m));
  EXPECT_TRUE(Matches(*tcp, m));
  EXPECT_EQ(udp->Payload(), "udp");
  EXPECT_EQ(tcp->Payload(), "tcp");
  EXPECT_EQ(tcp->RuleType(), Kind::Network);

  auto final = NewMatch("DIRECT");
  EXPECT_TRUE(Matches(*final, Metadata{}));
  EXPECT_EQ(final->Payload(), "");
  EXPECT_EQ(final->RuleType(), Kind::Match);
}

TEST(ProcessRules, FieldsAndComparisons) {
  struct Case {
    std::string_view pattern;
    Kind kind;
    std::string_view process, path;
    bool match;
  };
  const Case cases[] = {
      {"Browser.EXE", Kind::ProcessName, "browser.exe", "", true},
      {"browser.exe", Kind::ProcessName, "browser.exe.bak", "", false},
      {"browser.exe", Kind::ProcessName, "", "browser.exe", false},  // the name, not the path
      // Unicode simple case folding: Kelvin sign and k, final and medial sigma
      {"k\xCE\xA3.exe", Kind::ProcessName, "\xE2\x84\xAA\xCF\x82.EXE", "", true},
      // simple folding keeps one rune for one rune
      {"stra\xC3\x9F" "e", Kind::ProcessName, "STRASSE", "", false},
      {"C:\\Apps\\Browser.exe", Kind::ProcessPath, "", "c:\\apps\\browser.EXE", true},
      {"C:\\Apps\\Browser.exe", Kind::ProcessPath, "c:\\apps\\browser.EXE", "", false},
      {"^brow", Kind::ProcessNameRegex, "Browser.exe", "", true},
      {"^brow", Kind::ProcessNameRegex, "my-browser.exe", "", false},
      {R"(\\apps\\)", Kind::ProcessPathRegex, "", "C:\\APPS\\x.exe", true},
      {"c:\\program files\\*\\browser.exe", Kind::ProcessPathWildcard, "",
       "C:\\Program Files\\Vendor\\Browser.exe", true},
      {"c:\\program files\\*\\browser.exe", Kind::ProcessPathWildcard, "", "C:\\Other\\Vendor\\Browser.exe", false},
      {"BROW*.EXE", Kind::ProcessNameWildcard, "browser.exe", "", true},
      {"\xC3\x84*", Kind::ProcessNameWildcard, "\xC3\xA4pfel", "", true},
      // nothing known of the owner: only patterns that fit empty text
      {"*", Kind::ProcessNameWildcard, "", "", true},
      {"^$", Kind::ProcessPathRegex, "", "", true},
      {"x", Kind::ProcessName, "", "", false},
  };
  for (const auto& c : cases) {
    auto rule = Must(NewProcess(c.pattern, "P", c.kind));
    ASSERT_TRUE(rule);
    Metadata m;
    m.Process = std::string(c.process);
    m.ProcessPath = std::string(c.path);
    EXPECT_EQ(Matches(*rule, m), c.match) << constant::String(c.kind) << " " << c.pattern << " on " << c.process
                                          << " / " << c.path;
    EXPECT_EQ(rule->Payload(), c.pattern);
    EXPECT_EQ(rule->RuleType(), c.kind);
  }
  auto bad = NewProcess("(", "P", Kind::ProcessPathRegex);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("error parsing regexp", 0), 0u);
  // The other kinds never compile their pattern.
  EXPECT_TRUE(NewProcess("(", "P", Kind::ProcessName).has_value());
}

TEST(ProcessRules, LookUpTheOwnerFirst) {
  int lookups = 0;
  RuleMatchHelper h;
  h.FindProcess = [&] { ++lookups; };
  auto rule = Must(NewProcess("curl", "P", Kind::ProcessName));
  Metadata m;
  // The helper fills the fields before the rule reads them.
  h.FindProcess = [&] {
    ++lookups;
    m.Process = "curl";
  };
  EXPECT_TRUE(rule->Match(m, h).matched);
  EXPECT_EQ(lookups, 1);
  // Without a lookup (already done, or switched off) the fields decide.
  Metadata none;
  EXPECT_FALSE(rule->Match(none, RuleMatchHelper{}).matched);
}

TEST(UidRules, AlwaysRefused) {
  for (std::string_view payload : {"1000", "0", "x"}) {
    auto r = NewUid(payload, "P");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "uid rule not support this platform");
  }
}

TEST(IPRules, PrefixesAndSuffixes) {
  struct Case {
    RulePtr rule;
    std::string_view addr;  // destination, or source for the source kinds
    bool match;
  };
  auto cidr = Must(NewIPCIDR("10.1.2.3/8", "P"));
  auto all4 = Must(NewIPCIDR("0.0.0.0/0", "P"));
  auto all6 = Must(NewIPCIDR("::/0", "P"));
  auto v6 = Must(NewIPCIDR("2001:DB8::1/32", "P"));
  auto ll = Must(NewIPCIDR("fe80::/10", "P"));
  auto mapped = Must(NewIPCIDR("::ffff:10.0.0.0/104", "P"));
  auto src = Must(NewIPCIDR("192.168.0.0/16", "P", {WithIPCIDRSourceIP(true), WithIPCIDRNoResolve(true)}));
  auto last8 = Must(NewIPSuffix("0.0.0.8/8", "P", false, false));
  auto low5 = Must(NewIPSuffix("0.0.0.8/5", "P", false, false));
  auto zero = Must(NewIPSuffix("9.9.9.9/0", "P", false, false));
  auto six = Must(NewIPSuffix("::1/16", "P", false, false));
  auto src_suffix = Must(NewIPSuffix("0.0.0.1/8", "P", true, true));
  const Case cases[] = {
      {cidr, "10.200.0.1", true},
      {cidr, "11.0.0.1", false},
      {all4, "8.8.8.8", true},
      {all4, "::1", false},  // families never mix
      {all6, "1.2.3.4", false},
      {all6, "::1", true},
      {v6, "2001:db8:ffff::1", true},
      {v6, "2001:db9::1", false},
      {ll, "fe80::1%eth0", true},  // the zone is dropped before the test
      // an IPv4-mapped address is IPv6 here
      {cidr, "::ffff:10.1.1.1", false},
      {mapped, "::ffff:10.1.1.1", true},
      {mapped, "10.1.1.1", false},
      {src, "192.168.1.1", true},
      {src, "10.0.0.1", false},
      {last8, "1.2.3.8", true},
      {last8, "1.2.3.9", false},
      {last8, "::8", false},
      {last8, "::ffff:1.2.3.8", false},
      {low5, "1.2.3.40", true},  // 0b00101000: the low five bits are 8
      {low5, "1.2.3.9", false},
      {low5, "1.2.3.72", true},  // 0b01001000
      {zero, "1.2.3.4", true},   // no bits: every IPv4 address
      {zero, "::1", false},
      {six, "2001:db8::1", true},
      {six, "2001:db8::1:1", true},
      {six, "2001:db8::101", false},
      {six, "0.0.0.1", false},
      {src_suffix, "10.0.0.1", true},
      {src_suffix, "10.0.0.2", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    const bool source =
        c.rule->RuleType() == Kind::SrcIPCIDR || c.rule->RuleType() == Kind::SrcIPSuffix;
    (source ? m.SrcIP : m.DstIP) = IP(c.addr);
    EXPECT_EQ(Matches(*c.rule, m), c.match) << c.rule->Payload() << " on " << c.addr;
    // The other side of the flow is never looked at.
    Metadata other;
    (source ? other.DstIP : other.SrcIP) = IP(c.addr);
    EXPECT_EQ(Matches(*c.rule, other), false) << c.rule->Payload() << " on the other side " << c.addr;
  }
  EXPECT_EQ(cidr->Payload(), "10.1.2.3/8");  // not masked
  EXPECT_EQ(v6->Payload(), "2001:db8::1/32");
  EXPECT_EQ(mapped->Payload(), "::ffff:10.0.0.0/104");
  EXPECT_EQ(cidr->RuleType(), Kind::IPCIDR);
  EXPECT_EQ(src->RuleType(), Kind::SrcIPCIDR);
  EXPECT_EQ(last8->Payload(), "0.0.0.8/8");
  EXPECT_EQ(last8->RuleType(), Kind::IPSuffix);
  EXPECT_EQ(src_suffix->RuleType(), Kind::SrcIPSuffix);
}

TEST(IPRules, PayloadErrors) {
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "fe80::%eth0/64", "x/8", "10.0.0.0/", "",
                               "10.0.0.0/08", " 10.0.0.0/8"}) {
    auto a = NewIPCIDR(bad, "P");
    ASSERT_FALSE(a.has_value()) << bad;
    EXPECT_EQ(a.error().Text(), "payloadRule error");
    auto b = NewIPSuffix(bad, "P", false, false);
    ASSERT_FALSE(b.has_value()) << bad;
    EXPECT_EQ(b.error().Text(), "payloadRule error");
  }
}

// A destination known only by name is resolved through the helper first,
// unless the rule says no-resolve or tests the source; an address that
// stays unknown never matches.
TEST(IPRules, ResolveOnlyWhenAllowed) {
  struct Case {
    RulePtr rule;
    bool resolves;
  };
  const Case cases[] = {
      {Must(NewIPCIDR("10.0.0.0/8", "P")), true},
      {Must(NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRNoResolve(true)})), false},
      {Must(NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRSourceIP(true)})), false},
      // options apply in order: the last one wins
      {Must(NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRNoResolve(true), WithIPCIDRNoResolve(false)})), true},
      {Must(NewIPSuffix("0.0.0.1/8", "P", false, false)), true},
      {Must(NewIPSuffix("0.0.0.1/8", "P", false, true)), false},
      {Must(NewIPSuffix("0.0.0.1/8", "P", true, false)), false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "name.test";
    m.SrcIP = IP("10.0.0.1");
    int calls = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&] {
      ++calls;
      m.DstIP = IP("10.0.0.1");
    };
    const bool source = c.rule->RuleType() == Kind::SrcIPCIDR || c.rule->RuleType() == Kind::SrcIPSuffix;
    EXPECT_EQ(c.rule->Match(m, h).matched, c.resolves || source) << c.rule->Payload();
    EXPECT_EQ(calls, c.resolves ? 1 : 0) << c.rule->Payload();
    // Resolution that fails leaves the address unset: no match, no fault.
    Metadata unresolved;
    unresolved.Host = "name.test";
    RuleMatchHelper failing;
    failing.ResolveIP = [] {};
    if (!source) {
      EXPECT_FALSE(c.rule->Match(unresolved, failing).matched);
    }
    // No helper at all: the metadata alone decides.
    if (!source) {
      EXPECT_FALSE(c.rule->Match(unresolved, RuleMatchHelper{}).matched);
    }
  }
}

}  // namespace
}  // namespace zarvo::rules::common
