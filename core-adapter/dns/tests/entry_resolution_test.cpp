#include "core-adapter/dns/entry_resolution.h"

#include <gtest/gtest.h>

#include "core-adapter/dns/entry_dns_resolver.h"
#include "core-adapter/dns/tests/dns_test_support.h"
#include "tests/support/coro.h"

namespace zarvo::coreadapter::coredns {
namespace {

using testutil::NS;

// An entry path answering A and AAAA from per-type scripts (a missing type
// answers SERVFAIL).
struct DiagnosisPath {
  std::shared_ptr<DNSRecordLog> log = std::make_shared<DNSRecordLog>();
  std::shared_ptr<dnsResolverScope> scope = std::make_shared<dnsResolverScope>();
  bool running = true;
  std::optional<std::vector<netip::Addr>> hosts;

  explicit DiagnosisPath(std::map<uint16_t, std::vector<std::string>> byType) {
    testutil::ScriptedUpstream::Script script = [byType](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
      dnsmsg::Msg r;
      auto it = byType.find(q.question.front().qtype);
      dnsmsg::SetRcode(r, q, it == byType.end() ? dnsmsg::RcodeServerFailure : dnsmsg::RcodeSuccess);
      if (it != byType.end()) {
        for (const auto& a : it->second) {
          r.answer.push_back(it->first == dnsmsg::TypeA
                                 ? testutil::ARecord(q.question.front().name, a, 60)
                                 : testutil::AAAARecord(q.question.front().name, a, 60));
        }
      }
      return r;
    };
    auto set = newEntryServers(
        {NS("udp", "192.0.2.53:53")}, {}, entryServerMode::kEntry, {},
        [script](auto&, auto&) { return std::make_shared<testutil::ScriptedUpstream>(script); });
    scope->diagnostic = newDiagnosticDNSResolver(std::make_shared<testutil::NoResolver>());
    scope->cancel = scope->diagnostic->cancel;
    scope->entry =
        std::make_shared<entryDNSResolver>(scope->diagnostic->ctx, set, entryServerList{}, nullptr, nullptr);
    log->setDNSResolverScope(scope);
  }
  ~DiagnosisPath() { scope->cancel(); }

  diagnosisCore Core() {
    return {log, [this](const dnsResolverScopePtr& s, const std::string&,
                        std::optional<std::vector<netip::Addr>>* h) {
              if (!running || s != log->dnsScope()) return false;
              *h = hosts;
              return true;
            }};
  }
  std::pair<DiagnosisStep, std::vector<netip::Addr>> Resolve(std::string host) {
    return zarvo::testing::Await(resolveDiagnosisEntry(zarvo::testing::TestRuntime().ExecutorAt(0),
                                                       async::Context::Background(), Core(), scope, host));
  }
};

TEST(ResolveDiagnosisEntry, WordingByOutcome) {
  {
    SCOPED_TRACE("both families");
    DiagnosisPath p({{dnsmsg::TypeA, {"192.0.2.1"}}, {dnsmsg::TypeAAAA, {"2001:db8::1"}}});
    auto [step, usable] = p.Resolve("node.example");
    EXPECT_EQ(step.Status, "ok");
    EXPECT_EQ(step.Message, "已取得节点入口的 A 和 AAAA 查询结果");
    EXPECT_EQ(step.Addresses, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(step.Upstreams, (std::vector<std::string>{"udp://192.0.2.53:53"}));
    EXPECT_EQ(usable.size(), 2u);
    ASSERT_TRUE(step.Resolution);
    EXPECT_EQ(step.Resolution->Source, "resolver");
    // Both families were new to the diagnosis: one record each.
    auto records = p.log->dnsRecordsCopy();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Source, "diagnosis");
    EXPECT_EQ(records[0].Initiator, "node-diagnosis");
  }
  {
    SCOPED_TRACE("AAAA fails");
    DiagnosisPath p({{dnsmsg::TypeA, {"192.0.2.1"}}});
    auto [step, usable] = p.Resolve("node.example");
    EXPECT_EQ(step.Status, "ok");
    EXPECT_EQ(step.Message, "已取得部分节点入口 DNS 地址");
    ASSERT_TRUE(step.Resolution);
    EXPECT_EQ(step.Resolution->FailedTypes, (std::vector<std::string>{"AAAA"}));
  }
  {
    SCOPED_TRACE("only mapped answers");
    DiagnosisPath p({{dnsmsg::TypeA, {"198.18.0.7"}}, {dnsmsg::TypeAAAA, {}}});
    auto [step, usable] = p.Resolve("node.example");
    EXPECT_EQ(step.Status, "error");
    EXPECT_TRUE(step.EntryAddressUnavailable);
    EXPECT_EQ(step.Message, "节点入口 DNS 未返回可用于连接的真实 IP");
    EXPECT_TRUE(usable.empty());
  }
  {
    SCOPED_TRACE("nothing usable");
    DiagnosisPath p({{dnsmsg::TypeA, {}}, {dnsmsg::TypeAAAA, {}}});
    auto [step, usable] = p.Resolve("node.example");
    EXPECT_EQ(step.Message, "节点入口 A 和 AAAA 查询未取得可用于连接的 IP");
  }
  {
    SCOPED_TRACE("hosts entry");
    DiagnosisPath p({});
    p.hosts = std::vector<netip::Addr>{*netip::ParseAddr("192.0.2.7"), *netip::ParseAddr("2001:db8::7")};
    auto [step, usable] = p.Resolve("node.example");
    EXPECT_EQ(step.Status, "ok");
    EXPECT_EQ(step.Source, "hosts");
    EXPECT_EQ(step.Message, "已取得节点入口的 Hosts 地址");
    EXPECT_EQ(usable.size(), 2u);
    EXPECT_EQ(p.log->count(), 0u);
  }
  {
    SCOPED_TRACE("core not running");
    DiagnosisPath p({{dnsmsg::TypeA, {"192.0.2.1"}}});
    p.running = false;
    auto [step, usable] = p.Resolve("node.example");
    EXPECT_EQ(step.Message, "节点入口解析器不可用");
    EXPECT_TRUE(usable.empty());
  }
  {
    SCOPED_TRACE("literals");
    DiagnosisPath p({});
    auto [plain, one] = p.Resolve("::ffff:192.0.2.9");
    EXPECT_EQ(plain.Status, "ok");
    EXPECT_EQ(plain.Source, "literal");
    EXPECT_EQ(plain.Addresses, (std::vector<std::string>{"192.0.2.9"}));
    auto [mapped, none] = p.Resolve("198.18.0.1");
    EXPECT_EQ(mapped.Message, "配置的入口地址属于映射，未取得真实入口 IP");
    EXPECT_TRUE(none.empty());
  }
}

TEST(FinishDiagnosisQueries, KnownAddressesLogNothing) {
  DiagnosisPath p({{dnsmsg::TypeA, {"192.0.2.1"}}, {dnsmsg::TypeAAAA, {}}});
  auto res = beginDiagnosisQueries(zarvo::testing::TestRuntime().ExecutorAt(0), async::Context::Background(),
                                   p.Core(), p.scope, "node.example");
  ASSERT_NE(res, nullptr);
  auto got =
      zarvo::testing::Await(finishDiagnosisQueries(res, p.scope, p.Core(), {"192.0.2.1", "192.0.2.99"}));
  ASSERT_TRUE(got);
  // Known addresses the answer lacked are added; no family had a new one.
  EXPECT_EQ(got->resolution.Addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.99"}));
  EXPECT_EQ(p.log->count(), 0u);
}

TEST(EntryDNSRoundEvents, Formats) {
  DiagnosisStep withResolvers;
  withResolvers.Status = "ok";
  withResolvers.Resolution = EntryResolution{};
  withResolvers.Resolution->Resolvers = {{"udp://192.0.2.53:53", {{"192.0.2.1", 60}}, 0}};
  auto events = entryDNSRoundEvents(2, std::chrono::system_clock::time_point{}, withResolvers);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "第 2 轮 DNS · UDP 192.0.2.53:53 · TTL 60 秒");
  EXPECT_EQ(events[0].Address, "192.0.2.1");
  EXPECT_EQ(events[0].Status, "ok");
  EXPECT_EQ(events[0].At, "1970-01-01T00:00:00Z");

  DiagnosisStep byAddress;
  byAddress.Status = "ok";
  byAddress.Addresses = {"192.0.2.2"};
  byAddress.Resolution = EntryResolution{};
  byAddress.Resolution->Upstreams["192.0.2.2"] = {"tls://dns.example:853", "system"};
  byAddress.Resolution->TTL["192.0.2.2"] = 30;
  events = entryDNSRoundEvents(1, std::chrono::system_clock::time_point{}, byAddress);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "第 1 轮 DNS · TLS dns.example:853、system · TTL 30 秒");

  DiagnosisStep nothing;
  nothing.Status = "error";
  nothing.Message = "节点入口解析器不可用";
  events = entryDNSRoundEvents(1, std::chrono::system_clock::time_point{}, nothing);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "第 1 轮 DNS：节点入口解析器不可用");
  EXPECT_EQ(events[0].Address, "");
}

TEST(DiagnosisResolverAnswers, MergeVisibleAndResults) {
  diagnosisResolverAnswers merged;
  mergeVisible(merged,
               {{"udp://a", {{"192.0.2.2", 50}, {"198.18.0.1", 10}, {"192.0.2.1", std::nullopt}}, 0},
                {"udp://a", {{"192.0.2.1", 40}}, 0}},
               {"192.0.2.1", "192.0.2.2"});
  auto out = diagnosisResolverResults(merged, 45);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].Answers.size(), 2u);
  EXPECT_EQ(out[0].Answers[0].Address, "192.0.2.1");
  EXPECT_EQ(out[0].Answers[0].TTL, std::optional<uint32_t>(0));  // 40 lowered by 45, not below 0
  EXPECT_EQ(out[0].Answers[1].TTL, std::optional<uint32_t>(5));
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
