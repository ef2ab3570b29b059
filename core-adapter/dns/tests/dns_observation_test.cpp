#include "core-adapter/dns/dns_observation.h"

#include <gtest/gtest.h>

#include "core-adapter/dns/tests/dns_test_support.h"
#include "tests/support/coro.h"

namespace zarvo::coreadapter::coredns {
namespace {

using testutil::NS;

TEST(DNSTransportObservation, EngineLines) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  struct Case {
    const char* line;
    bool record;
    std::vector<std::string> answers;
    const char* source;
    const char* upstream;
  } cases[] = {
      {"[DNS] cache hit web.test --> [127.0.0.1] A, expire at 2027-01-15 08:00:30",
       true,
       {"127.0.0.1"},
       "cache",
       ""},
      {"[DNS] web.test --> [192.0.2.1 2001:db8::1] AAAA from udp://127.0.0.1:53",
       true,
       {"192.0.2.1", "2001:db8::1"},
       "upstream",
       "udp://127.0.0.1:53"},
      {"[DNS] web.test --> [] A from tls://u:p@1.1.1.1:853", true, {}, "upstream", "tls://1.1.1.1:853"},
      {"[DNS] web.test --> [192.0.2.1  192.0.2.2] A from x:53",
       true,
       {"192.0.2.1", "192.0.2.2"},
       "upstream",
       "x:53"},
      {"[DNS] cache hit web.test --> [127.0.0.1] MX, expire at x", false},
      {"[DNS] web.test --> [127.0.0.1 mail.test] A from x:53", false},
      {"[DNS] web.test --> [127.0.0.1] A", false},
      {"[DNS] web.test --> [127.0.0.1] A from ", false},
      {"[DNS] cache hit web.test --> [127.0.0.1] A, soon", false},
      {"[DNS] web.test --> [127.0.0.1", false},
      {"[DNS] a b --> [127.0.0.1] A from x:53", false},
      {"[DNS]  --> [127.0.0.1] A from x:53", false},
      {"[DNS] resolve web.test A from udp://127.0.0.1:53", false},
      {"[DNS] web.test --> [127.0.0.1] A, from x:53", false},
      {"[TCP] web.test --> [127.0.0.1] A from x:53", false},
      {"[DNS] ", false},
  };
  for (const auto& c : cases) {
    auto r = dnsTransportObservation(c.line, now);
    ASSERT_EQ(r.has_value(), c.record) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->Answers, c.answers) << c.line;
    EXPECT_EQ(r->Source, c.source) << c.line;
    EXPECT_EQ(r->Cached, std::string(c.source) == "cache");
    EXPECT_EQ(r->Upstream, c.upstream) << c.line;
    EXPECT_EQ(r->Domain, "web.test");
    EXPECT_EQ(r->Initiator, "other");
    EXPECT_EQ(r->Category, "other");
    EXPECT_EQ(r->Delay, 0);
    EXPECT_EQ(r->Time, "2027-01-15T08:00:00Z");
  }
}

// A resolver with fixed answers.
class FixedResolver final : public resolver::Resolver {
 public:
  Result<resolver::IPs> answer;
  std::atomic<int> calls{0};

  bool Invalid() const override { return true; }
  async::Task<Result<std::vector<uint8_t>>> ExchangeContext(async::Context, std::vector<uint8_t>) override {
    co_return Fail(Error("no exchange"));
  }
  async::Task<Result<resolver::IPs>> LookupIP(async::Context, std::string) override {
    ++calls;
    co_return answer;
  }
  async::Task<Result<resolver::IPs>> LookupIPv4(async::Context, std::string) override {
    ++calls;
    co_return answer;
  }
  async::Task<Result<resolver::IPs>> LookupIPv6(async::Context, std::string) override {
    ++calls;
    co_return answer;
  }
};

resolver::IPs Addrs(std::initializer_list<const char*> list) {
  resolver::IPs out;
  for (const char* a : list) out.push_back(*netip::ParseAddr(a));
  return out;
}

struct Observed {
  std::shared_ptr<DNSRecordLog> log = std::make_shared<DNSRecordLog>();
  std::shared_ptr<FixedResolver> inner = std::make_shared<FixedResolver>();
  std::shared_ptr<dnsResolverScope> scope = std::make_shared<dnsResolverScope>();
  bool pumped = true;

  std::shared_ptr<observedResolver> Make(std::string initiator) {
    log->setDNSResolverScope(scope);
    return makeObservedResolver(inner, {log, [this] { return pumped; }}, scope, std::move(initiator));
  }
};

TEST(ObservedResolver, LogsWithoutChangingResults) {
  Observed o;
  auto r = o.Make("direct");
  o.inner->answer = Addrs({"192.0.2.1", "::ffff:192.0.2.2", "2001:db8::1"});
  auto got = zarvo::testing::Await(r->LookupIP(async::Context::Background(), "Web.Test"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, o.inner->answer.value());
  auto records = o.log->dnsRecordsCopy();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Type, "A");
  EXPECT_EQ(records[1].Answers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(records[0].Type, "AAAA");
  EXPECT_EQ(records[0].Answers, (std::vector<std::string>{"2001:db8::1"}));
  EXPECT_EQ(records[0].Category, "direct");
  EXPECT_EQ(records[0].Domain, "Web.Test");
  EXPECT_EQ(records[0].Source, "lookup");

  // A failure: one "ANY" record with the redacted error, the error unchanged.
  static const Error failed("lookup via https://user:secret@dns.example failed");
  o.inner->answer = Fail(failed);
  o.log->clearDNSRecords("all");
  got = zarvo::testing::Await(r->LookupIP(async::Context::Background(), "web.test"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), failed));
  records = o.log->dnsRecordsCopy();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Type, "ANY");
  EXPECT_TRUE(records[0].Answers.empty());
  EXPECT_EQ(records[0].Error.find("secret"), std::string::npos);

  // IP literals pass silently; so does everything once the scope or the
  // pump's object is another.
  o.log->clearDNSRecords("all");
  o.inner->answer = Addrs({"192.0.2.1"});
  EXPECT_TRUE(zarvo::testing::Await(r->LookupIPv4(async::Context::Background(), "192.0.2.1")));
  o.pumped = false;
  EXPECT_TRUE(zarvo::testing::Await(r->LookupIPv4(async::Context::Background(), "web.test")));
  o.pumped = true;
  setDNSResolverScope(*o.log, std::make_shared<dnsResolverScope>());
  EXPECT_TRUE(zarvo::testing::Await(r->LookupIPv4(async::Context::Background(), "web.test")));
  EXPECT_EQ(o.log->count(), 0u);
  EXPECT_EQ(o.inner->calls.load(), 5);
}

TEST(ObservedResolver, NodeEntriesGoThroughTheEntryResolver) {
  Observed o;
  testutil::Upstreams ups;
  ups.scripts["127.0.0.1:1"] = testutil::Answers({{"198.18.0.7", 60}, {"192.0.2.9", 60}});
  auto set = newEntryServers({NS("udp", "127.0.0.1:1")}, {}, entryServerMode::kEntry, {}, ups.Factory());
  auto [life, cancel] = async::WithCancel(async::Context::Background());
  o.scope->entry = std::make_shared<entryDNSResolver>(life, set, entryServerList{}, nullptr, nullptr);
  o.scope->cancel = cancel;
  o.scope->nodes = std::make_shared<entryDomainIndex>(
      entryDomainIndex::ProxyMap{{"n", testutil::MakeNode("n", "node.example:443")}},
      entryDomainIndex::ProviderMap{});
  auto proxy = o.Make("proxy");
  auto got = zarvo::testing::Await(proxy->LookupIPv4(async::Context::Background(), "Node.Example"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs({"192.0.2.9"}));
  EXPECT_EQ(o.inner->calls.load(), 0);
  auto records = o.log->dnsRecordsCopy();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Initiator, "proxy");
  EXPECT_EQ(records[0].Category, "node");
  EXPECT_EQ(records[0].Answers, (std::vector<std::string>{"192.0.2.9"}));
  ASSERT_TRUE(records[0].Upstreams);
  EXPECT_EQ(records[0].Upstreams->at("192.0.2.9"), (std::vector<std::string>{"udp://127.0.0.1:1"}));

  // Another wrapper, or another name, asks its own resolver.
  auto direct = makeObservedResolver(o.inner, {o.log, [] { return true; }}, o.scope, "direct");
  o.inner->answer = Addrs({"192.0.2.1"});
  EXPECT_TRUE(zarvo::testing::Await(direct->LookupIPv4(async::Context::Background(), "node.example")));
  EXPECT_TRUE(zarvo::testing::Await(proxy->LookupIPv4(async::Context::Background(), "else.example")));
  EXPECT_EQ(o.inner->calls.load(), 2);

  // Only mapped answers: no address, "couldn't find ip", and the record
  // says so.
  auto mappedOnly =
      newEntryServers({NS("udp", "127.0.0.1:2")}, {}, entryServerMode::kEntry, {}, [](auto&, auto&) {
        return std::make_shared<testutil::ScriptedUpstream>(testutil::Answers({{"198.18.0.7", 60}}));
      });
  auto scope2 = std::make_shared<dnsResolverScope>(*o.scope);
  scope2->entry = std::make_shared<entryDNSResolver>(life, mappedOnly, entryServerList{}, nullptr, nullptr);
  o.log->setDNSResolverScope(scope2);
  o.log->clearDNSRecords("all");
  auto proxy2 = makeObservedResolver(o.inner, {o.log, [] { return true; }}, scope2, "proxy");
  got = zarvo::testing::Await(proxy2->LookupIPv4(async::Context::Background(), "node.example"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), resolver::ErrIPNotFound()));
  records = o.log->dnsRecordsCopy();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].EntryAddressUnavailable);
  EXPECT_TRUE(records[0].Answers.empty());
  EXPECT_TRUE(records[0].Error.empty());
  // The family stays named although its address is gone (the reference
  // lookup needs it).
  EXPECT_EQ(records[0].entryMappedFamilies, (std::vector<uint16_t>{dnsmsg::TypeA}));
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
