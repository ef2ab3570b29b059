#include "core-adapter/dns/dns_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core-adapter/dns/tests/dns_test_support.h"
#include "core-adapter/protocol/api_error.h"

namespace zarvo::coreadapter::coredns {
namespace {

using namespace std::chrono_literals;
using testutil::ARecord;
using testutil::Query;
using testutil::Reply;

DNSRecord Rec(std::string domain, std::string initiator, bool cached = false,
              std::vector<std::string> answers = {}) {
  DNSRecord r;
  r.Domain = std::move(domain);
  r.Initiator = std::move(initiator);
  r.Type = "A";
  r.Cached = cached;
  r.Answers = std::move(answers);
  return r;
}

TEST(DNSRecordFromObservation, Fields) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  dnsObservation o;
  o.name = "Example.com.";
  o.qtype = dnsmsg::TypeA;
  o.initiator = "direct";
  o.upstream = "tls://u:p@1.1.1.1:853";
  o.start = start;
  auto q = Query("example.com.", dnsmsg::TypeA);
  o.reply = Reply(q, {testutil::CNAMERecord("example.com.", "cdn.example.net.", 30),
                      ARecord("cdn.example.net.", "192.0.2.1", 20),
                      dnsmsg::RR::Make("example.com.", 5, dnsmsg::MX{10, "mx.example.com."})});
  o.extra = {*netip::ParseAddr("2001:db8::1")};
  auto r = dnsRecord(o, start + 1500ms);
  EXPECT_EQ(r.Category, "direct");
  EXPECT_EQ(r.Domain, "Example.com");
  EXPECT_EQ(r.Type, "A");
  EXPECT_EQ(r.Upstream, "tls://1.1.1.1:853");
  EXPECT_EQ(r.Source, "exchange");
  EXPECT_EQ(r.Rcode, "NOERROR");
  EXPECT_EQ(r.Answers,
            (std::vector<std::string>{"cdn.example.net", "192.0.2.1", "10 mx.example.com.", "2001:db8::1"}));
  EXPECT_EQ(*r.TTL, (std::map<std::string, uint32_t>{{"192.0.2.1", 20}}));
  EXPECT_EQ(r.Delay, 1500);
  EXPECT_EQ(r.Time, "2027-01-15T08:00:00Z");

  dnsObservation failed;
  failed.name = "x.";
  failed.qtype = 65280;
  failed.initiator = "proxy";
  failed.start = start;
  failed.error = Error("dial https://user:secret@h/x failed");
  r = dnsRecord(failed, start);
  EXPECT_EQ(r.Category, "node");
  EXPECT_EQ(r.Type, "TYPE65280");
  EXPECT_EQ(r.Source, "lookup");
  EXPECT_EQ(r.Error.find("secret"), std::string::npos) << r.Error;
  failed.initiator = "manual";
  EXPECT_EQ(dnsRecord(failed, start).Source, "exchange");
}

TEST(DNSRecordLog, KeepsTheNewest500) {
  DNSRecordLog log;
  for (int i = 0; i < 501; ++i) log.appendDNSRecord(Rec("n" + std::to_string(i), "other"));
  auto all = log.dnsRecordsCopy();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().Domain, "n500");
  EXPECT_EQ(all.back().Domain, "n1");
  EXPECT_EQ(log.count(), 500u);
  EXPECT_EQ(dnsRecordsJSON({Rec("a", "other")}).find("\"answers\":[]") != std::string::npos, true);
}

TEST(DNSRecordLog, FiltersAndClear) {
  DNSRecordLog log;
  log.appendDNSRecord(Rec("a", "proxy", true));
  log.appendDNSRecord(Rec("b", "manual-node"));
  log.appendDNSRecord(Rec("c", "direct", true));
  log.appendDNSRecord(Rec("d", "manual"));
  log.appendDNSRecord(Rec("e", "other"));
  struct Case {
    const char* filter;
    std::vector<std::string> domains;
  } cases[] = {{"all", {"e", "d", "c", "b", "a"}},
               {"node", {"b", "a"}},
               {"proxy", {"a"}},
               {"cache", {"c", "a"}},
               {"other", {"e", "d"}},
               {"direct", {"c"}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : log.filteredDNSRecords(c.filter)) got.push_back(r.Domain);
    EXPECT_EQ(got, c.domains) << c.filter;
  }
  EXPECT_EQ(log.clearDNSRecords("cache"), 2u);
  EXPECT_EQ(log.count(), 3u);
  EXPECT_EQ(log.clearDNSRecords("proxy"), 0u);
  EXPECT_EQ(log.clearDNSRecords("all"), 3u);
}

TEST(DNSFilter, Payloads) {
  struct Case {
    const char* payload;
    const char* filter;  // null: refused
  } cases[] = {{"", "all"},
               {"{}", "all"},
               {R"({"category":""})", "all"},
               {R"({"category":"node"})", "node"},
               {R"({"category":"proxy"})", "proxy"},
               {R"({"category":"Node"})", nullptr},
               {R"({"category":5})", nullptr},
               {"[", nullptr}};
  for (const auto& c : cases) {
    auto f = dnsFilter(c.payload);
    if (c.filter) {
      ASSERT_TRUE(f) << c.payload;
      EXPECT_EQ(*f, c.filter);
    } else {
      EXPECT_FALSE(f) << c.payload;
    }
  }
  auto bad = dnsFilter(R"({"category":"Node"})");
  ASSERT_FALSE(bad);
  auto api = protocol::AsAPIError(bad.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->code, "INVALID_REQUEST");
  EXPECT_EQ(api->message, "不支持的 DNS 分类");
}

TEST(DNSRecordLog, NodeEntryDisclosureAndScope) {
  auto scope = std::make_shared<dnsResolverScope>();
  scope->nodes = std::make_shared<entryDomainIndex>(
      entryDomainIndex::ProxyMap{{"n", testutil::MakeNode("n", "node.example:443")}},
      entryDomainIndex::ProviderMap{});
  DNSRecordLog log;
  log.setDNSResolverScope(scope);

  auto mixed = Rec("node.example", "other", false, {"198.18.0.7", "192.0.2.1"});
  mixed.scope = scope;
  mixed.TTL = std::make_shared<std::map<std::string, uint32_t>>(
      std::map<std::string, uint32_t>{{"198.18.0.7", 5}, {"192.0.2.1", 6}});
  auto stored = log.appendDNSRecord(mixed);
  EXPECT_FALSE(stored.scope);
  EXPECT_EQ(stored.Answers, (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(*stored.TTL, (std::map<std::string, uint32_t>{{"192.0.2.1", 6}}));
  EXPECT_EQ(stored.entryMappedFamilies, (std::vector<uint16_t>{1}));
  EXPECT_FALSE(stored.EntryAddressUnavailable);

  auto only = Rec("node.example", "proxy", false, {"198.18.0.7"});
  only.scope = scope;
  only.Error = "dial 198.18.0.7:443: refused";
  stored = log.appendDNSRecord(only);
  EXPECT_TRUE(stored.Answers.empty());
  EXPECT_TRUE(stored.EntryAddressUnavailable);
  EXPECT_EQ(stored.Error, "dial 节点入口: refused");
  EXPECT_NE(dnsRecordJSON(stored).find(R"("entryAddressUnavailable":true)"), std::string::npos);

  // A family the producer named for answers it already took out stays,
  // beside the families of the answers.
  auto taken = Rec("node.example", "proxy", false, {"198.18.0.9"});
  taken.scope = scope;
  taken.entryMappedFamilies = {28};
  EXPECT_EQ(log.appendDNSRecord(taken).entryMappedFamilies, (std::vector<uint16_t>{1, 28}));

  // Not a node entry: answers stay as they are.
  auto other = Rec("else.example", "other", false, {"198.18.0.7"});
  other.scope = scope;
  EXPECT_EQ(log.appendDNSRecord(other).Answers, (std::vector<std::string>{"198.18.0.7"}));

  // A record of a replaced scope, or made after the stop, is dropped.
  EXPECT_EQ(log.count(), 4u);
  log.setDNSResolverScope(std::make_shared<dnsResolverScope>());
  log.appendDNSRecord(other);
  log.setDNSResolverScope(nullptr);
  log.appendDNSRecord(other);
  EXPECT_EQ(log.count(), 4u);
}

// Records of a scope appended from four threads while the scope is swapped:
// once the swap has returned (and the log is emptied), none of them is
// stored any more, however the threads interleave.
TEST(DNSRecordLog, NoOldScopeRecordAfterTheSwapReturns) {
  DNSRecordLog log;
  auto old_scope = std::make_shared<dnsResolverScope>();
  log.setDNSResolverScope(old_scope);
  std::atomic<int> appended{0};
  std::atomic<bool> swapped{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      // Until the swap, and 200 appends after it.
      for (int after = 0; after < 200;) {
        DNSRecord r = Rec("t" + std::to_string(t) + ".example", "other");
        r.scope = old_scope;
        log.appendDNSRecord(std::move(r));
        appended.fetch_add(1);
        if (swapped.load()) ++after;
      }
    });
  }
  while (appended.load() < 400) std::this_thread::yield();
  log.setDNSResolverScope(std::make_shared<dnsResolverScope>());
  log.clearDNSRecords("all");
  swapped.store(true);
  for (auto& p : producers) p.join();
  EXPECT_EQ(log.count(), 0u);
}

TEST(DNSAddressWarning, AnyBenchmarkAddress) {
  EXPECT_EQ(
      dnsAddressWarning({"cname.example", "::ffff:198.18.1.2"}),
      "应答包含 198.18.0.0/15 测试保留网段地址，可能来自其他代理的 FakeIP 映射，不能据此确认真实公网入口。");
  EXPECT_NE(dnsAddressWarning({"192.0.2.1", "198.18.0.1"}), "");
  EXPECT_EQ(dnsAddressWarning({"192.0.2.1", "198.20.0.1", "x"}), "");
  EXPECT_EQ(dnsAddressWarning({}), "");
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
