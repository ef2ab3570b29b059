#include "core-adapter/dns/dns_query.h"

#include <gtest/gtest.h>

#include "core-adapter/protocol/api_error.h"

namespace zarvo::coreadapter::coredns {
namespace {

std::string CodeOf(const Result<dnsQueryRequest>& r) {
  if (r) return "ok";
  if (const auto* api = protocol::AsAPIError(r.error())) return api->code;
  return "decode";
}

TEST(ParseDNSQuery, ValidationAndClamps) {
  const std::string label63(63, 'a'), label64(64, 'a');
  std::string long254;
  while (long254.size() < 254) long254 += label63.substr(0, 9) + ".";
  long254.resize(254);
  if (long254.back() == '.') long254.back() = 'a';
  struct Case {
    std::string payload;
    std::string code;
    std::string domain = "";
    uint16_t qtype = 1;
    int64_t timeout = 5000;
  } cases[] = {
      {R"({"domain":"  example.com \t"})", "ok", "example.com"},
      {R"({"domain":"example.com.","type":"aaaa","timeout":0})", "ok", "example.com.", 28},
      {R"({"domain":"example.com","type":"Mx","timeout":-3})", "ok", "example.com", 15},
      {R"({"domain":"example.com","type":"","timeout":60000})", "ok", "example.com", 1, 15000},
      {R"({"domain":"example.com","type":"ns","timeout":1})", "ok", "example.com", 2, 1},
      {R"({"domain":")" + label63 + R"(.com"})", "ok", label63 + ".com"},
      {R"({"domain":")" + label64 + R"(.com"})", "INVALID_DOMAIN"},
      {R"({"domain":")" + long254 + R"("})", "INVALID_DOMAIN"},
      {R"({"domain":"a..b"})", "INVALID_DOMAIN"},
      {R"({"domain":"host:53"})", "INVALID_DOMAIN"},
      {R"({"domain":"a/b"})", "INVALID_DOMAIN"},
      {R"({"domain":"user@host"})", "INVALID_DOMAIN"},
      {R"({"domain":"a\rb"})", "INVALID_DOMAIN"},
      {R"({"domain":"a b"})", "INVALID_DOMAIN"},
      {R"({"domain":"   "})", "INVALID_DOMAIN"},
      {R"({})", "INVALID_DOMAIN"},
      {R"({"domain":"example.com","type":"srv"})", "INVALID_QUERY_TYPE"},
      {R"({"domain":"example.com","type":"ANY"})", "INVALID_QUERY_TYPE"},
      {R"({"domain":"example.com","type":99})", "INVALID_REQUEST"},
      {R"({"domain":"example.com","timeout":"5"})", "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    auto r = parseDNSQuery(c.payload);
    ASSERT_EQ(CodeOf(r), c.code) << c.payload;
    if (!r) continue;
    EXPECT_EQ(r->domain, c.domain) << c.payload;
    EXPECT_EQ(r->qtype, c.qtype) << c.payload;
    EXPECT_EQ(r->timeout.count(), c.timeout) << c.payload;
  }
  EXPECT_EQ(protocol::AsAPIError(parseDNSQuery(R"({"domain":"a..b"})").error())->message, "请输入有效域名");
  EXPECT_EQ(protocol::AsAPIError(parseDNSQuery(R"({"domain":"a","type":"srv"})").error())->message,
            "仅支持 A、AAAA、CNAME、MX、TXT、NS");
}

TEST(PlanDNSQuery, NodeEntriesHostsAndNothingToAsk) {
  auto scope = std::make_shared<dnsResolverScope>();
  scope->systemFallback = true;
  scope->nodes =
      std::make_shared<entryDomainIndex>(entryDomainIndex::ProxyMap{}, entryDomainIndex::ProviderMap{});
  auto hosts = [](std::string_view) {
    return resolver::IPs{*netip::ParseAddr("::ffff:192.0.2.5"), *netip::ParseAddr("2001:db8::5")};
  };
  dnsQueryRequest req{"example.com", 1, std::chrono::milliseconds(5000)};
  auto plan = planDNSQuery(req, nullptr, scope, hosts);
  ASSERT_FALSE(plan);
  EXPECT_EQ(protocol::AsAPIError(plan.error())->code, "DNS_UNAVAILABLE");
  EXPECT_EQ(protocol::AsAPIError(plan.error())->message, "当前核心未启用 DNS");
}

// The entry resolver drops mapped addresses from its reply; the record
// still names the mapped family, so the log can ask for its reference.
TEST(DNSQueryRecord, MappedEntryAnswerKeepsItsFamily) {
  struct Case {
    uint16_t qtype;
    bool mapped;
    std::vector<uint16_t> families;
    bool unavailable;
  } cases[] = {
      {dnsmsg::TypeA, true, {dnsmsg::TypeA}, true},
      {dnsmsg::TypeAAAA, true, {dnsmsg::TypeAAAA}, true},
      {dnsmsg::TypeA, false, {}, false},
      {dnsmsg::TypeMX, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qtype);
    dnsQueryPlan plan;
    plan.node = true;
    dnsQueryOutcome out;
    dnsmsg::SetQuestion(out.query, "node.example.", c.qtype);
    dnsmsg::Msg reply;
    dnsmsg::SetRcode(reply, out.query, dnsmsg::RcodeSuccess);
    out.reply = reply;
    out.viaEntry = true;
    out.mapped = c.mapped;
    DNSRecord r = dnsQueryRecord(plan, out, std::chrono::system_clock::now());
    EXPECT_EQ(r.Initiator, "manual-node");
    EXPECT_EQ(r.entryMappedFamilies, c.families);
    EXPECT_EQ(r.EntryAddressUnavailable, c.unavailable);
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
