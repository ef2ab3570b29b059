// The outbound choice: route modes, rule walks through groups, Pass and
// Rematch, lazy resolution and owner lookup at most once per choice, and
// the configuration lock held across the lookups.
#include <gtest/gtest.h>

#include "engine/rules/common/domain.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tests/helpers.h"

namespace zarvo::tunnel::testing {
namespace {

using constant::NetWork;
using constant::Type;

struct Outcome {
  std::string proxy;  // "" for an error
  std::string rule;   // the rule's payload, "-" without a rule
  std::string err;
};

class Matching : public ::testing::Test {
 protected:
  void SetUp() override { LogTap::Get(); }

  void Install(RuleList rules, std::vector<ProxyPtr> proxies, SubRuleSets sub = {}) {
    t_->UpdateRulesBlocking(std::move(rules), std::move(sub));
    t_->UpdateProxiesBlocking(Table(std::move(proxies)));
  }

  Outcome Choose(MetadataPtr m, TunnelMode mode = TunnelMode::Rule) {
    auto r = Await(rt_.ExecutorAt(0), t_->ResolveMetadataAtMode(Context::Background(), m, mode));
    if (!r) return {"", "", r.error().Text()};
    return {r->proxy ? r->proxy->Name() : "<none>", r->rule ? r->rule->Payload() : "-", ""};
  }

  static MetadataPtr Flow(std::string host, NetWork net = NetWork::TCP, Type type = Type::SOCKS5) {
    auto m = std::make_shared<Metadata>();
    m->NetWork = net;
    m->Type = type;
    m->Host = std::move(host);
    m->DstPort = 443;
    m->SrcIP = IP("127.0.0.1");
    m->SrcPort = 40000;
    return m;
  }

  statistic::Manager manager_;
  async::Runtime rt_{1};
  TunnelPtr t_ = std::make_shared<Tunnel>(&manager_);
  ProxyPtr direct_ = pipeline::NewDirect();
  ProxyPtr reject_ = pipeline::NewReject();
  ProxyPtr pass_ = pipeline::NewPass();
  ProxyPtr passRule_ = pipeline::NewPassRule();
  ProxyPtr global_ = std::make_shared<zarvo::testing::StubProxy>("GLOBAL");
};

TEST_F(Matching, WalksRulesThroughGroupsPassAndUDPSupport) {
  auto viaPass = std::make_shared<Group>("via-pass", pass_);
  auto viaReject = std::make_shared<Group>("via-reject", reject_);
  auto noUdp = std::make_shared<NoUDP>("no-udp");
  Install({MatchAll("unknown-proxy"),  // not in the table: skipped
           std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "pass.test", "via-pass",
                                      [](Metadata& m, const auto&) { return m.Host.ends_with("pass.test"); }),
           std::make_shared<FakeRule>(constant::RuleType::Network, "udp", "no-udp",
                                      [](Metadata& m, const auto&) { return m.NetWork == NetWork::UDP; }),
           std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "group.test", "via-reject",
                                      [](Metadata& m, const auto&) { return m.Host.ends_with("group.test"); }),
           std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "udp.test", "REJECT",
                                      [](Metadata& m, const auto&) { return m.Host.ends_with("udp.test"); })},
          {direct_, reject_, pass_, viaPass, viaReject, noUdp, global_});
  struct Case {
    const char* host;
    NetWork net;
    const char* proxy;
    const char* rule;
  };
  const Case cases[] = {
      // A group whose member is Pass: the next rule decides.
      {"a.pass.test", NetWork::TCP, "DIRECT", "-"},
      // The outermost proxy is the result, not the wrapped member.
      {"b.group.test", NetWork::TCP, "via-reject", "group.test"},
      // A UDP flow skips an outbound without UDP.
      {"c.udp.test", NetWork::UDP, "REJECT", "udp.test"},
      {"c.udp.test", NetWork::TCP, "REJECT", "udp.test"},
      // Nothing matches: DIRECT with no rule.
      {"other.test", NetWork::TCP, "DIRECT", "-"},
  };
  for (const auto& c : cases) {
    size_t from = LogTap::Get().Mark();
    auto got = Choose(Flow(c.host, c.net));
    EXPECT_EQ(got.proxy, c.proxy) << c.host;
    EXPECT_EQ(got.rule, c.rule) << c.host;
    if (std::string(c.host) == "a.pass.test") {
      EXPECT_EQ(LogTap::Get().Lines(from, "match Pass rule"), std::vector<std::string>{"PASS match Pass rule"});
    }
    if (c.net == NetWork::UDP) {
      EXPECT_EQ(LogTap::Get().Lines(from, "UDP is not supported"),
                std::vector<std::string>{"no-udp UDP is not supported"});
    }
  }
}

// A UDP association whose rule names an outbound without UDP says so in one
// warning (naming the member a group holds), however many rules it passes
// over; the same node's later associations go into its next line, at most
// one per interval.
TEST_F(Matching, UDPPassedOverIsOneWarningPerNodeAndInterval) {
  auto seconds = std::make_shared<std::atomic<int>>(0);
  t_ = std::make_shared<Tunnel>(&manager_, [seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds->load()));
  });
  auto noUdp = std::make_shared<NoUDP>("no-udp");
  auto group = std::make_shared<Group>("G", noUdp);
  Install({MatchAll("G"), MatchAll("no-udp")}, {direct_, noUdp, group, global_});
  const std::string line = "[UDP] 127.0.0.1:40000 --> a.test:443: G[no-udp] has no UDP, rule Match passed over";
  auto choose = [&](NetWork net, const char* proxy) {
    const size_t from = LogTap::Get().Mark();
    EXPECT_EQ(Choose(Flow("a.test", net)).proxy, proxy);
    return LogTap::Get().Lines(from, "has no UDP");
  };
  const std::vector<std::string> none;
  EXPECT_EQ(choose(NetWork::UDP, "DIRECT"), std::vector<std::string>{line});
  EXPECT_EQ(choose(NetWork::UDP, "DIRECT"), none);
  EXPECT_EQ(choose(NetWork::TCP, "G"), none);
  EXPECT_EQ(choose(NetWork::UDP, "DIRECT"), none);
  seconds->store(Tunnel::kNodeLineInterval.count());
  EXPECT_EQ(choose(NetWork::UDP, "DIRECT"),
            std::vector<std::string>{line + " (2 more like it since the last line)"});
}

// A long run of host rules is looked up, not walked, yet the walk keeps
// its order: a Pass outbound and a switched-off rule send it on to the
// next match inside the same run, and only the rules it takes count hits.
TEST_F(Matching, LongRunsOfHostRulesKeepTheWalk) {
  auto viaPass = std::make_shared<Group>("via-pass", pass_);
  std::vector<std::shared_ptr<rules::wrapper::RuleWrapper>> w;
  auto add = [&](constant::RulePtr r) { w.push_back(rules::wrapper::NewRuleWrapper(std::move(r))); };
  for (int i = 0; i < 40; ++i) {
    if (i == 10) add(rules::common::NewDomainSuffix("hit.test", "via-pass"));
    if (i == 15) add(rules::common::NewDomain("www.hit.test", "DIRECT"));
    if (i == 30) add(rules::common::NewDomainKeyword("hit", "REJECT"));
    add(rules::common::NewDomainSuffix("s" + std::to_string(i) + ".test", "DIRECT"));
  }
  const size_t pass = 10, off = 16, keyword = 32;
  w[off]->SetDisabled(true);
  RuleList list(w.begin(), w.end());
  list.push_back(MatchAll("GLOBAL"));
  Install(std::move(list), {direct_, reject_, pass_, viaPass, global_});
  struct Case {
    const char* host;
    const char* proxy;
    const char* rule;
  };
  for (const Case c : {Case{"www.hit.test", "REJECT", "hit"}, Case{"a.s39.test", "DIRECT", "s39.test"},
                       Case{"s0.test", "DIRECT", "s0.test"}, Case{"nothing.test", "GLOBAL", ""}}) {
    auto got = Choose(Flow(c.host));
    EXPECT_EQ(got.proxy, c.proxy) << c.host;
    EXPECT_EQ(got.rule, c.rule) << c.host;
  }
  EXPECT_EQ(w[pass]->HitCount(), 1u);
  EXPECT_EQ(w[off]->HitCount(), 0u);
  EXPECT_EQ(w[keyword]->HitCount(), 1u);
  EXPECT_EQ(w[42]->HitCount(), 1u);  // s39.test
  EXPECT_EQ(w[0]->HitCount(), 1u);
}

TEST_F(Matching, RouteModesAndSpecialProxy) {
  Install({MatchAll("REJECT")}, {direct_, reject_, global_});
  EXPECT_EQ(Choose(Flow("a.test"), TunnelMode::Rule).proxy, "REJECT");
  auto g = Choose(Flow("a.test"), TunnelMode::Global);
  EXPECT_EQ(g.proxy, "GLOBAL");
  EXPECT_EQ(g.rule, "-");
  EXPECT_EQ(Choose(Flow("a.test"), TunnelMode::Direct).proxy, "DIRECT");
  auto special = Flow("a.test");
  special->SpecialProxy = "DIRECT";
  EXPECT_EQ(Choose(special, TunnelMode::Global).proxy, "DIRECT");
  special->SpecialProxy = "missing";
  EXPECT_EQ(Choose(special).err, "proxy missing not found");
}

TEST_F(Matching, RematchToSubRulesAndCycles) {
  auto toSub = std::make_shared<pipeline::Rematch>("to-sub", "second", "sub");
  auto loop = std::make_shared<pipeline::Rematch>("loop", std::nullopt, "again");
  SubRuleSets sub;
  sub["sub"] = {RematchNameIs("second", "REJECT")};
  sub["again"] = {MatchAll("loop")};
  Install({std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "sub.test", "to-sub",
                                      [](Metadata& m, const auto&) { return m.Host.ends_with("sub.test"); }),
           std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "loop.test", "loop",
                                      [](Metadata& m, const auto&) { return m.Host.ends_with("loop.test"); })},
          {direct_, reject_, toSub, loop}, std::move(sub));

  size_t from = LogTap::Get().Mark();
  auto m = Flow("a.sub.test");
  auto got = Choose(m);
  EXPECT_EQ(got.proxy, "REJECT");
  EXPECT_EQ(got.rule, "second");
  EXPECT_EQ(m->RematchName, "second");
  EXPECT_EQ(m->SpecialRules, "sub");
  EXPECT_EQ(LogTap::Get().Lines(from, "[Rule]"),
            (std::vector<std::string>{"[Rule] use default rules",
                                      "[Rule] rematch proxy to-sub update metadata to rematch-name=\"second\" "
                                      "sub-rule=\"sub\"",
                                      "[Rule] use sub rules"}));

  // The sub-rule set leads back to the same adapter: it is the outbound.
  from = LogTap::Get().Mark();
  got = Choose(Flow("a.loop.test"));
  EXPECT_EQ(got.proxy, "loop");
  EXPECT_EQ(got.rule, "");  // MATCH has no payload
  EXPECT_EQ(LogTap::Get().Lines(from, "cycle"), std::vector<std::string>{"[Rule] rematch cycle detected on loop"});
}

TEST_F(Matching, CheckPassRuleLooksThroughGroups) {
  auto viaPassRule = std::make_shared<Group>("via-pass-rule", passRule_);
  std::vector<std::string> seen;
  auto probe = std::make_shared<FakeRule>(constant::RuleType::SubRules, "probe", "DIRECT",
                                          [&seen](Metadata&, const constant::RuleMatchHelper& h) {
                                            for (const char* n : {"via-pass-rule", "PASS-RULE", "REJECT", "nope"})
                                              if (h.CheckPassRule(n)) seen.push_back(n);
                                            return true;
                                          });
  Install({probe}, {direct_, reject_, passRule_, viaPassRule});
  Choose(Flow("a.test"));
  EXPECT_EQ(seen, (std::vector<std::string>{"via-pass-rule", "PASS-RULE"}));
}

// Two rules need the address of a name nobody knows: one lookup, one line,
// and the second rule sees the failure without asking again.
TEST_F(Matching, LazyResolutionAtMostOncePerChoice) {
  auto dns = std::make_shared<CountingResolver>();
  dns->answers["known.test"] = {IP("10.0.0.7")};
  EngineResolverScope scope(dns);
  auto first = IPIs("10.0.0.1", "REJECT");
  auto second = IPIs("10.0.0.7", "REJECT");
  Install({first, second}, {direct_, reject_});

  size_t from = LogTap::Get().Mark();
  EXPECT_EQ(Choose(Flow("unknown.test")).proxy, "DIRECT");
  EXPECT_EQ(dns->lookups.load(), 1);
  EXPECT_EQ(LogTap::Get().Lines(from, "[DNS]"),
            std::vector<std::string>{"[DNS] resolve unknown.test error: lookup unknown.test: no such host"});

  from = LogTap::Get().Mark();
  auto m = Flow("known.test");
  auto got = Choose(m);
  EXPECT_EQ(got.proxy, "REJECT");
  EXPECT_EQ(got.rule, "10.0.0.7/32");
  EXPECT_EQ(dns->lookups.load(), 2);
  EXPECT_EQ(m->DstIP, IP("10.0.0.7"));
  EXPECT_EQ(m->Host, "known.test");
  EXPECT_EQ(LogTap::Get().Lines(from, "[DNS]"), std::vector<std::string>{"[DNS] known.test --> 10.0.0.7"});

  // A hosts entry counts as resolved: no lookup at all.
  HostsScope hosts({{"hosts.test", {IP("10.0.0.7")}}});
  EXPECT_EQ(Choose(Flow("hosts.test")).proxy, "REJECT");
  EXPECT_EQ(dns->lookups.load(), 2);
}

class ProcessLookup : public Matching {
 protected:
  void SetUp() override {
    Matching::SetUp();
    t_->SetFindProcess([this](std::string network, netip::Addr ip, uint16_t port, netip::Addr, uint16_t) {
      return Find(this, std::move(network), ip, port);
    });
  }
  static Task<Result<process::Owner>> Find(ProcessLookup* self, std::string network, netip::Addr ip, uint16_t port) {
    ++self->lookups_;
    self->last_ = network + " " + netip::AddrPort(ip, port).ToString();
    co_return process::Owner{1000, "/usr/bin/curl"};
  }
  std::atomic<int> lookups_{0};
  std::string last_;
};

TEST_F(ProcessLookup, ByModeAtMostOnceAndNeverForInner) {
  struct Case {
    FindProcessMode pm;
    bool processRule;
    Type type;
    TunnelMode mode;
    int lookups;
    const char* proxy;
  };
  const Case cases[] = {
      // strict: only when a rule asks, once for two asking rules
      {FindProcessMode::Strict, false, Type::SOCKS5, TunnelMode::Rule, 0, "DIRECT"},
      {FindProcessMode::Strict, true, Type::SOCKS5, TunnelMode::Rule, 1, "REJECT"},
      {FindProcessMode::Strict, true, Type::SOCKS5, TunnelMode::Global, 0, "GLOBAL"},
      // always: before matching, in every route mode
      {FindProcessMode::Always, false, Type::SOCKS5, TunnelMode::Global, 1, "GLOBAL"},
      {FindProcessMode::Always, false, Type::SOCKS5, TunnelMode::Direct, 1, "DIRECT"},
      {FindProcessMode::Always, true, Type::SOCKS5, TunnelMode::Rule, 1, "REJECT"},
      // off: never, so the process rule cannot match
      {FindProcessMode::Off, true, Type::SOCKS5, TunnelMode::Rule, 0, "DIRECT"},
      // INNER flows are never looked up
      {FindProcessMode::Strict, true, Type::INNER, TunnelMode::Rule, 0, "DIRECT"},
      {FindProcessMode::Always, true, Type::INNER, TunnelMode::Global, 0, "GLOBAL"},
  };
  for (const auto& c : cases) {
    RuleList rules;
    if (c.processRule) rules = {ProcessIs("wget", "DIRECT"), ProcessIs("curl", "REJECT")};
    Install(rules, {direct_, reject_, global_});
    t_->SetFindProcessMode(c.pm);
    lookups_ = 0;
    auto m = Flow("a.test", NetWork::TCP, c.type);
    auto got = Choose(m, c.mode);
    EXPECT_EQ(lookups_.load(), c.lookups) << static_cast<int>(c.pm) << " " << c.processRule;
    EXPECT_EQ(got.proxy, c.proxy) << static_cast<int>(c.pm) << " " << c.processRule;
    if (c.lookups > 0) {
      EXPECT_EQ(last_, "tcp 127.0.0.1:40000");
      EXPECT_EQ(m->Process, "curl");
      EXPECT_EQ(m->ProcessPath, "/usr/bin/curl");
      EXPECT_EQ(m->Uid, 1000u);
    }
  }
}

TEST_F(ProcessLookup, FailedLookupIsLoggedOnce) {
  t_->SetFindProcess(
      [](std::string, netip::Addr, uint16_t, netip::Addr, uint16_t) -> Task<Result<process::Owner>> {
        co_return Fail(Error("process not found"));
      });
  Install({ProcessIs("a", "REJECT"), ProcessIs("b", "REJECT")}, {direct_, reject_});
  size_t from = LogTap::Get().Mark();
  EXPECT_EQ(Choose(Flow("a.test")).proxy, "DIRECT");
  EXPECT_EQ(LogTap::Get().Lines(from, "[Process]"),
            std::vector<std::string>{"[Process] find process error for a.test: process not found"});
}

// A match holds the configuration lock (for reading) while it waits for a
// lazy lookup: a rule update waits for it, on a thread that stays free.
TEST_F(Matching, RuleUpdateWaitsForARunningMatch) {
  auto dns = std::make_shared<CountingResolver>();
  dns->answers["slow.test"] = {IP("10.0.0.1")};
  dns->gate = std::make_shared<once::Latch>();
  EngineResolverScope scope(dns);
  Install({IPIs("10.0.0.1", "REJECT")}, {direct_, reject_});

  auto choice = asio::co_spawn(rt_.ExecutorAt(0), t_->ResolveMetadataAtMode(Context::Background(), Flow("slow.test"),
                                                                             TunnelMode::Rule),
                               asio::use_future);
  while (dns->lookups.load() == 0) std::this_thread::yield();
  // The update runs on the same single I/O thread as the match.
  auto update = asio::co_spawn(rt_.ExecutorAt(0), t_->UpdateRules({MatchAll("DIRECT")}, {}), asio::use_future);
  // The I/O thread still serves other work while both wait.
  auto ping = asio::co_spawn(rt_.ExecutorAt(0), []() -> Task<int> { co_return 7; }(), asio::use_future);
  ASSERT_EQ(ping.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(ping.get(), 7);
  EXPECT_EQ(update.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(t_->Rules()->size(), 1u);
  EXPECT_EQ((*t_->Rules())[0]->Payload(), "10.0.0.1/32");
  dns->gate->Release();
  ASSERT_EQ(choice.wait_for(kLimit), std::future_status::ready);
  auto got = choice.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->proxy->Name(), "REJECT");
  ASSERT_EQ(update.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ((*t_->Rules())[0]->Payload(), "");
}

}  // namespace
}  // namespace zarvo::tunnel::testing
