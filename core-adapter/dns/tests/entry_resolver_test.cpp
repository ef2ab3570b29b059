#include <gtest/gtest.h>

#include "core-adapter/dns/entry_dns.h"
#include "core-adapter/dns/entry_dns_resolver.h"
#include "core-adapter/dns/entry_reference.h"
#include "core-adapter/dns/tests/dns_test_support.h"
#include "engine/config/config.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::coredns {
namespace {

using namespace std::chrono_literals;
using testutil::Answers;
using testutil::NS;
using testutil::Query;

class DomainSuffix final : public constant::DomainMatcher {
 public:
  explicit DomainSuffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

TEST(EntryServers, LabelsByMode) {
  struct Case {
    dns::NameServer ns;
    std::optional<std::string> entry, reference;
  } cases[] = {
      {NS("tls", "1.1.1.1:853"), "tls://1.1.1.1:853", "tls://1.1.1.1:853"},
      {NS("quic", "dns.example:853"), "quic://dns.example:853", "quic://dns.example:853"},
      {NS("https", "https://dns.example/dns-query"), "https://dns.example/dns-query",
       "https://dns.example/dns-query"},
      {NS("https", "http://dns.example/dns-query"), "http://dns.example/dns-query", std::nullopt},
      {NS("https", "https://dns.example/q", {{"skip-cert-verify", "true"}}), "https://dns.example/q",
       std::nullopt},
      {NS("https", "https://dns.example/q", {{"skip-cert-verify", "false"}}), "https://dns.example/q",
       "https://dns.example/q"},
      {NS("", "127.0.0.1:53"), "udp://127.0.0.1:53", std::nullopt},
      {NS("udp", "127.0.0.1:53"), "udp://127.0.0.1:53", std::nullopt},
      {NS("system", ""), "system", std::nullopt},
      {NS("tcp", "127.0.0.1:53"), "tcp://127.0.0.1:53", std::nullopt},
      {NS("dhcp", "eth0"), "dhcp://eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryServerLabel(c.ns, entryServerMode::kEntry), c.entry) << c.ns.Net << " " << c.ns.Addr;
    EXPECT_EQ(entryServerLabel(c.ns, entryServerMode::kReference), c.reference)
        << c.ns.Net << " " << c.ns.Addr;
  }
}

TEST(EntryServers, RcodeSharedServersAndPolicies) {
  testutil::Upstreams ups;
  auto rcode = NS("rcode", "refused");
  auto a = NS("udp", "127.0.0.1:1");
  auto b = NS("tls", "127.0.0.1:2");
  std::vector<dns::Policy> policies{
      {"+.one.example", nullptr, {a, b}},
      {"two.example", nullptr, {b}},
      {"", std::make_shared<DomainSuffix>(".three.example"), {b, a}},
      {"four.example", nullptr, {rcode, a}},
  };
  auto set = newEntryServers({a, rcode, b}, policies, entryServerMode::kEntry, {}, ups.Factory());
  ASSERT_EQ(set->main.size(), 1u);  // the list became its rcode entry alone
  EXPECT_EQ(set->main[0]->config.Net, "rcode");
  EXPECT_EQ(set->main[0]->label, "rcode://");  // the log redaction keeps only the scheme
  ASSERT_EQ(set->all.size(), 3u);              // rcode, a, b: one server per distinct entry
  for (size_t i = 0; i < set->all.size(); ++i) EXPECT_EQ(set->all[i]->index, static_cast<int>(i));
  // Two domain policies share one trie, then the matcher, then a new trie.
  ASSERT_EQ(set->policies.size(), 3u);
  EXPECT_TRUE(set->policies[0].domains);
  EXPECT_TRUE(set->policies[1].matcher);
  EXPECT_TRUE(set->policies[2].domains);

  auto one = set->match("www.one.example");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[1], set->match("two.example")->front());  // the same server object
  EXPECT_EQ(set->match("x.three.example")->front()->label, "tls://127.0.0.1:2");
  EXPECT_EQ(set->match("four.example")->front(), set->main[0]);
  EXPECT_FALSE(set->match("other.example"));

  auto ref = newEntryServers({a, rcode, b}, {}, entryServerMode::kReference, {}, ups.Factory());
  EXPECT_TRUE(ref->main.empty());  // an rcode entry contributes nothing
  ref = newEntryServers({a, b}, {}, entryServerMode::kReference, {}, ups.Factory());
  ASSERT_EQ(ref->main.size(), 1u);
  EXPECT_EQ(ref->main[0]->label, "tls://127.0.0.1:2");
}

struct ResolverFixture {
  testutil::Upstreams ups;
  std::atomic<int64_t> seconds{1000};
  std::function<std::chrono::steady_clock::time_point()> clock = [this] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };

  entryDNSResolverPtr Make(std::vector<dns::NameServer> main, std::vector<dns::NameServer> fallback = {},
                           std::shared_ptr<config::DNS> cfg = std::make_shared<config::DNS>(),
                           EntryMapperPtr mapper = nullptr) {
    auto set = newEntryServers(main, {}, entryServerMode::kEntry, {}, ups.Factory());
    auto fb = set->addServers(fallback);
    return std::make_shared<entryDNSResolver>(async::Context::Background(), set, fb, cfg, mapper, clock);
  }
};

Result<entryDNSAnswer> Exchange(const entryDNSResolverPtr& r, dnsmsg::Msg q) {
  return zarvo::testing::Await(r->exchange(async::Context::Background(), std::move(q)));
}

std::vector<std::string> AnswerTexts(const dnsmsg::Msg& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.answer) {
    if (const auto* a = rr.As<dnsmsg::A>()) out.push_back(a->addr.ToString() + "/" + std::to_string(rr.ttl));
    if (const auto* a = rr.As<dnsmsg::AAAA>())
      out.push_back(a->addr.ToString() + "/" + std::to_string(rr.ttl));
  }
  return out;
}

TEST(EntryResolver, MergesByAddressAndCaches) {
  ResolverFixture f;
  f.ups.scripts["127.0.0.1:1"] = Answers({{"192.0.2.1", 300}});
  f.ups.scripts["127.0.0.1:2"] = Answers({{"192.0.2.1", 60}, {"192.0.2.2", 60}});
  auto r = f.Make({NS("udp", "127.0.0.1:1"), NS("udp", "127.0.0.1:2")});
  auto q = Query("Node.Example.", dnsmsg::TypeA);
  auto a = Exchange(r, q);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->cached);
  EXPECT_EQ(a->msg->id, q.id);
  EXPECT_EQ(a->msg->rcode, dnsmsg::RcodeSuccess);
  EXPECT_EQ(AnswerTexts(*a->msg), (std::vector<std::string>{"192.0.2.1/60", "192.0.2.2/60"}));
  EXPECT_EQ(a->msg->answer.front().name, "Node.Example.");
  EXPECT_EQ(a->sources->at("192.0.2.1"),
            (std::vector<std::string>{"udp://127.0.0.1:1", "udp://127.0.0.1:2"}));
  EXPECT_EQ(a->sources->at("192.0.2.2"), (std::vector<std::string>{"udp://127.0.0.1:2"}));
  EXPECT_EQ(a->expires - a->start, 60s);
  EXPECT_EQ(a->byResolver->at({"udp://127.0.0.1:1", 0}).at("192.0.2.1"), 300u);
  EXPECT_EQ(a->byResolver->at({"udp://127.0.0.1:2", 1}).at("192.0.2.1"), 60u);
  EXPECT_GE(f.ups.made["127.0.0.1:1"]->cleared.load(), 1);

  // Ten seconds later from the cache, TTLs lowered; the upstreams are not asked.
  f.seconds += 10;
  auto q2 = Query("node.example.", dnsmsg::TypeA);
  auto c = Exchange(r, q2);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->cached);
  EXPECT_EQ(c->msg->id, q2.id);
  EXPECT_EQ(AnswerTexts(*c->msg), (std::vector<std::string>{"192.0.2.1/50", "192.0.2.2/50"}));
  EXPECT_EQ(f.ups.made["127.0.0.1:1"]->exchanges.load(), 1);

  // invalidate sends the next one upstream before expiry; so does expiry.
  r->invalidate("node.example");
  EXPECT_FALSE(Exchange(r, q2)->cached);
  EXPECT_EQ(f.ups.made["127.0.0.1:1"]->exchanges.load(), 2);
  f.seconds += 61;
  EXPECT_FALSE(Exchange(r, q2)->cached);
  EXPECT_EQ(f.ups.made["127.0.0.1:1"]->exchanges.load(), 3);
}

// Hostile replies: ten thousand answers are merged whole; a TTL of 0 is
// never cached; the largest TTL caches and is lowered like any other.
TEST(EntryResolver, HugeAnswersAndExtremeTTLs) {
  ResolverFixture f;
  std::vector<std::pair<std::string, uint32_t>> many;
  for (int i = 0; i < 10000; ++i)
    many.emplace_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 60);
  f.ups.scripts["127.0.0.1:1"] = Answers(many);
  f.ups.scripts["127.0.0.1:2"] = Answers({{"192.0.2.1", 0}});
  f.ups.scripts["127.0.0.1:3"] = Answers({{"192.0.2.2", 4294967295u}});

  auto big = Exchange(f.Make({NS("udp", "127.0.0.1:1")}), Query("many.example.", dnsmsg::TypeA));
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->msg->answer.size(), 10000u);
  EXPECT_EQ(big->sources->size(), 10000u);

  auto zero = f.Make({NS("udp", "127.0.0.1:2")});
  const auto q = Query("zero.example.", dnsmsg::TypeA);
  ASSERT_TRUE(Exchange(zero, q));
  auto again = Exchange(zero, q);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cached);
  EXPECT_EQ(AnswerTexts(*again->msg), (std::vector<std::string>{"192.0.2.1/0"}));
  EXPECT_EQ(f.ups.made["127.0.0.1:2"]->exchanges.load(), 2);

  auto huge = f.Make({NS("udp", "127.0.0.1:3")});
  const auto h = Query("huge.example.", dnsmsg::TypeA);
  auto first = Exchange(huge, h);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->expires - first->start, std::chrono::seconds(4294967295u));
  f.seconds += 10;
  auto later = Exchange(huge, h);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->cached);
  EXPECT_EQ(AnswerTexts(*later->msg), (std::vector<std::string>{"192.0.2.2/4294967285"}));
}

TEST(EntryResolver, MappedAnswersCodesAndErrors) {
  testutil::FakeMapper mapper({"10.8.0.3"});
  ResolverFixture f;
  f.ups.scripts["127.0.0.1:1"] = Answers({{"198.18.0.5", 60}});
  f.ups.scripts["127.0.0.1:2"] = Answers({{"10.8.0.3", 60}});
  f.ups.scripts["127.0.0.1:3"] = Answers({}, dnsmsg::RcodeNameError);
  f.ups.scripts["127.0.0.1:4"] = Answers({{"192.0.2.4", 60}});
  f.ups.scripts["127.0.0.1:5"] = [](const dnsmsg::Msg&) -> Result<dnsmsg::Msg> {
    return Fail(Error("refused"));
  };
  f.ups.scripts["127.0.0.1:6"] = [](const dnsmsg::Msg&) -> Result<dnsmsg::Msg> {
    return Fail(Error("reset"));
  };

  // Only the benchmark range: no address, mapped, not cached.
  auto only = f.Make({NS("udp", "127.0.0.1:1")}, {}, std::make_shared<config::DNS>(),
                     std::make_shared<testutil::FakeMapper>(mapper));
  auto a = Exchange(only, Query("n.example.", dnsmsg::TypeA));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->mapped);
  EXPECT_TRUE(a->msg->answer.empty());
  EXPECT_EQ(only->cacheSize(), 0u);

  // An existing fake IP outside the range stays, flagged.
  auto fake = f.Make({NS("udp", "127.0.0.1:2")}, {}, std::make_shared<config::DNS>(),
                     std::make_shared<testutil::FakeMapper>(mapper));
  a = Exchange(fake, Query("n.example.", dnsmsg::TypeA));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->mapped);
  EXPECT_EQ(AnswerTexts(*a->msg), (std::vector<std::string>{"10.8.0.3/60"}));

  auto codes = f.Make({NS("udp", "127.0.0.1:3"), NS("udp", "127.0.0.1:4")});
  a = Exchange(codes, Query("n.example.", dnsmsg::TypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->msg->rcode, dnsmsg::RcodeSuccess);

  auto failing = f.Make({NS("udp", "127.0.0.1:5"), NS("udp", "127.0.0.1:6")});
  a = Exchange(failing, Query("n.example.", dnsmsg::TypeA));
  ASSERT_FALSE(a);
  auto text = a.error().Text();
  EXPECT_NE(text.find("udp://127.0.0.1:5: refused"), std::string::npos) << text;
  EXPECT_NE(text.find("udp://127.0.0.1:6: reset"), std::string::npos) << text;
  EXPECT_NE(text.find('\n'), std::string::npos) << text;

  auto none = f.Make({});
  a = Exchange(none, Query("n.example.", dnsmsg::TypeA));
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), errNoEntryServers()));

  dnsmsg::Msg empty;
  a = Exchange(none, empty);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), errEntryNoQuestion()));
}

class AddrIs final : public constant::IpMatcher {
 public:
  explicit AddrIs(std::string a) : a_(std::move(a)) {}
  bool MatchIp(const netip::Addr& ip) const override { return ip.ToString() == a_; }

 private:
  std::string a_;
};

TEST(EntryResolver, FallbackFilters) {
  for (bool lazy : {false, true}) {
    ResolverFixture f;
    f.ups.scripts["127.0.0.1:1"] = Answers({{"192.0.2.66", 60}});
    f.ups.scripts["127.0.0.1:9"] = Answers({{"192.0.2.99", 60}});
    auto cfg = std::make_shared<config::DNS>();
    cfg->FallbackLazyQuery = lazy;
    cfg->FallbackIPFilter = {std::make_shared<AddrIs>("192.0.2.66")};
    auto r = f.Make({NS("udp", "127.0.0.1:1")}, {NS("udp", "127.0.0.1:9")}, cfg);
    auto a = Exchange(r, Query("n.example.", dnsmsg::TypeA));
    ASSERT_TRUE(a);
    EXPECT_EQ(AnswerTexts(*a->msg), (std::vector<std::string>{"192.0.2.99/60"})) << lazy;
    EXPECT_EQ(f.ups.made["127.0.0.1:9"]->exchanges.load(), 1) << lazy;

    // An answer the filter lets through: the lazy fallback is never asked.
    f.ups.made["127.0.0.1:9"]->exchanges = 0;
    cfg->FallbackIPFilter = {std::make_shared<AddrIs>("192.0.2.1")};
    a = Exchange(r, Query("m.example.", dnsmsg::TypeA));
    ASSERT_TRUE(a);
    EXPECT_EQ(AnswerTexts(*a->msg), (std::vector<std::string>{"192.0.2.66/60"}));
    if (lazy) {
      EXPECT_EQ(f.ups.made["127.0.0.1:9"]->exchanges.load(), 0);
    }
  }
}

// A reference state over scripted reference servers; the row's clock is
// manual.
struct ReferenceFixture {
  testutil::Upstreams ups;
  std::atomic<int64_t> seconds{1000};
  entryReferenceStatePtr Make(std::vector<dns::NameServer> list) {
    auto set = newEntryServers(list, {}, entryServerMode::kReference, {}, ups.Factory());
    return std::make_shared<entryReferenceState>(nullptr, set, [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
    });
  }
};

DNSRecord NodeRecord(std::string domain, std::vector<std::string> answers) {
  DNSRecord r;
  r.Category = "node";
  r.Type = "A";
  r.Domain = std::move(domain);
  r.Answers = std::move(answers);
  return r;
}

void WaitDone(const entryReferenceLookupPtr& row) {
  ASSERT_TRUE(row);
  zarvo::testing::Await(
      [](entryReferenceLookupPtr r) -> async::Task<void> { co_await r->done.AsyncWait(); }(row));
}

TEST(EntryReferences, OneLookupPerNameAndLifetime) {
  ReferenceFixture f;
  f.ups.scripts["127.0.0.1:853"] = Answers({{"192.0.2.10", 30}, {"198.18.0.7", 30}});
  auto st = f.Make({NS("tls", "127.0.0.1:853")});
  auto row = st->scheduleEntryReference(NodeRecord("Node.Example.", {"198.18.0.7"}));
  WaitDone(row);
  ASSERT_TRUE(row->result);
  EXPECT_EQ(row->result->Addresses, (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(row->result->Upstreams.at("192.0.2.10"), "tls://127.0.0.1:853");
  EXPECT_EQ(row->expires, std::chrono::steady_clock::time_point(std::chrono::seconds(1030)));
  EXPECT_EQ(finishedReference(row)->Addresses, row->result->Addresses);

  // Within the lifetime the same row, no second query; after it a new one.
  EXPECT_EQ(st->scheduleEntryReference(NodeRecord("node.example", {"198.18.0.7"})), row);
  EXPECT_EQ(f.ups.made["127.0.0.1:853"]->exchanges.load(), 1);
  f.seconds += 31;
  auto again = st->scheduleEntryReference(NodeRecord("node.example", {"198.18.0.7"}));
  EXPECT_NE(again, row);
  WaitDone(again);

  // Records that start nothing.
  EXPECT_FALSE(st->scheduleEntryReference(NodeRecord("node.example", {"192.0.2.1"})));
  auto other = NodeRecord("node.example", {"198.18.0.7"});
  other.Category = "other";
  EXPECT_FALSE(st->scheduleEntryReference(other));
  EXPECT_FALSE(st->scheduleEntryReference(NodeRecord("198.18.0.7", {"198.18.0.7"})));
  auto mx = NodeRecord("node.example", {"198.18.0.7"});
  mx.Type = "MX";
  EXPECT_FALSE(st->scheduleEntryReference(mx));

  st->retire();
  EXPECT_FALSE(st->observeKey("node.example", 1, true));
  EXPECT_EQ(f.ups.made["127.0.0.1:853"]->resets.load(), 1);
}

TEST(EntryReferences, FirstReplyDecidesAndEmptyRetriesAfter15s) {
  ReferenceFixture f;
  f.ups.scripts["127.0.0.1:853"] = Answers({}, dnsmsg::RcodeServerFailure);
  auto st = f.Make({NS("tls", "127.0.0.1:853")});
  auto row = st->observeKey("node.example", 1, true);
  WaitDone(row);
  EXPECT_FALSE(row->result);
  EXPECT_EQ(row->expires, std::chrono::steady_clock::time_point(std::chrono::seconds(1015)));

  // Without start a row is made but nothing is asked.
  auto idle = st->observeKey("idle.example", 1, false);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->started);
}

TEST(EntryReferences, FourLookupsAtOnce) {
  ReferenceFixture f;
  f.ups.gate = std::make_shared<dns::Handoff<bool>>();
  f.ups.scripts["127.0.0.1:853"] = Answers({{"192.0.2.10", 30}});
  auto st = f.Make({NS("tls", "127.0.0.1:853")});
  std::vector<entryReferenceLookupPtr> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(st->observeKey("n" + std::to_string(i) + ".example", 1, true));
  auto up = f.ups.made["127.0.0.1:853"];
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return up->waiting.load() == 4; }));
  EXPECT_EQ(up->exchanges.load(), 4);  // the fifth waits for a token
  f.ups.gate->Set(true);
  for (const auto& r : rows) WaitDone(r);
  EXPECT_EQ(up->exchanges.load(), 5);
}

TEST(EntryReferences, StateFromConfiguration) {
  testutil::Upstreams ups;
  auto cfg = std::make_shared<config::Config>();
  EXPECT_FALSE(newEntryReferenceState(cfg.get(), nullptr, ups.Factory()));
  cfg->DNS = std::make_shared<config::DNS>();
  cfg->DNS->Enable = true;
  cfg->DNS->NameServer = {NS("udp", "127.0.0.1:53")};
  EXPECT_FALSE(newEntryReferenceState(cfg.get(), nullptr, ups.Factory()));  // plain UDP only
  cfg->DNS->NameServer.push_back(NS("tls", "127.0.0.1:853"));
  EXPECT_TRUE(newEntryReferenceState(cfg.get(), nullptr, ups.Factory()));
  cfg->DNS->Fallback = {NS("tls", "127.0.0.1:854")};
  EXPECT_FALSE(newEntryReferenceState(cfg.get(), nullptr, ups.Factory()));
  cfg->DNS->ProxyServerNameserver = {NS("https", "https://127.0.0.1:8443/dns-query")};
  auto st = newEntryReferenceState(cfg.get(), nullptr, ups.Factory());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->upstreams()->main.front()->label, "https://127.0.0.1:8443/dns-query");
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
