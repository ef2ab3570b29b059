#include "core-adapter/dns/entry_dns.h"

#include <gtest/gtest.h>

#include <map>

#include "core-adapter/dns/entry_reference.h"
#include "core-adapter/dns/tests/dns_test_support.h"
#include "engine/common/async/timeout.h"
#include "engine/dns/handoff.h"
#include "tests/support/coro.h"

namespace zarvo::coreadapter::coredns {
namespace {

using namespace std::chrono_literals;
using dnsmsg::Msg;
using testutil::AAAARecord;
using testutil::ARecord;
using testutil::CNAMERecord;
using testutil::Query;
using testutil::Reply;

// Answers each asked name with the scripted records (NXDOMAIN without
// script) and remembers what was asked.
struct Script {
  std::map<std::string, std::vector<dnsmsg::RR>> answers;
  std::map<std::string, std::vector<dnsmsg::RR>> authority;
  std::vector<Msg> asked;

  Msg Answer(const Msg& q) {
    asked.push_back(q);
    auto name = dnsmsg::CanonicalName(q.question.front().name);
    auto it = answers.find(name);
    if (it == answers.end()) return Reply(q, {}, dnsmsg::RcodeNameError);
    Msg r = Reply(q, it->second);
    if (auto a = authority.find(name); a != authority.end()) r.ns = a->second;
    return r;
  }
  EntryExchangeFunc Func();
};

async::Task<Result<Msg>> Ready(Result<Msg> r) { co_return r; }

EntryExchangeFunc Script::Func() {
  return [this](async::Context, Msg q) { return Ready(Answer(q)); };
}

Result<Msg> RunRRSet(Msg q, EntryExchangeFunc f) {
  return zarvo::testing::Await(exchangeEntryRRSet(async::Context::Background(), std::move(q), std::move(f)));
}

std::vector<std::string> Names(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.answer) out.push_back(rr.name + " " + dnsmsg::TypeToString(rr.type));
  return out;
}

TEST(ExchangeEntryRRSet, FollowsTheChainAcrossRounds) {
  Script s;
  s.answers["node.example."] = {CNAMERecord("Node.Example.", "a.example.")};
  s.answers["a.example."] = {CNAMERecord("a.example.", "b.example."), ARecord("b.example.", "192.0.2.7"),
                             ARecord("other.example.", "192.0.2.8")};
  auto q = Query("Node.Example.", dnsmsg::TypeA);
  auto r = RunRRSet(q, s.Func());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, q.id);
  EXPECT_TRUE(r->response);
  EXPECT_EQ(r->question.front().name, "Node.Example.");
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"Node.Example. CNAME", "a.example. CNAME", "b.example. A"}));
  ASSERT_EQ(s.asked.size(), 2u);
  EXPECT_EQ(s.asked[1].question.front().name, "a.example.");
  EXPECT_NE(s.asked[1].id, q.id);

  // An SOA in the authority section ends the chain without asking again.
  s.asked.clear();
  s.authority["node.example."] = {dnsmsg::RR::Make("example.", 60, dnsmsg::SOA{"ns.", "mb.", 1, 2, 3, 4, 5})};
  r = RunRRSet(q, s.Func());
  ASSERT_TRUE(r);
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"Node.Example. CNAME"}));
  EXPECT_EQ(s.asked.size(), 1u);
}

TEST(ExchangeEntryRRSet, HostileReplies) {
  struct Case {
    const char* what;
    std::function<Msg(const Msg&)> reply;
    const Error* want;  // null: success
  } cases[] = {
      {"wrong name", [](const Msg&) { return Reply(Query("other.", 1), {}); }, &errEntryMismatchedReply()},
      {"wrong type",
       [](const Msg& q) {
         auto r = Reply(q, {});
         r.question.front().qtype = dnsmsg::TypeAAAA;
         return r;
       },
       &errEntryMismatchedReply()},
      {"truncated",
       [](const Msg& q) {
         auto r = Reply(q, {ARecord("n.example.", "192.0.2.1")});
         r.truncated = true;
         return r;
       },
       &errEntryMismatchedReply()},
      {"no question",
       [](const Msg& q) {
         auto r = Reply(q, {});
         r.question.clear();
         return r;
       },
       &errEntryMismatchedReply()},
      {"loop back to the question",
       [](const Msg& q) {
         return Reply(q, {CNAMERecord("n.example.", "x.example."), CNAMERecord("x.example.", "N.example.")});
       },
       &errEntryCNAMEChain()},
      {"17 CNAMEs",
       [](const Msg& q) {
         std::vector<dnsmsg::RR> rrs;
         std::string from = "n.example.";
         for (int i = 0; i < 17; ++i) {
           std::string to = "c" + std::to_string(i) + ".example.";
           rrs.push_back(CNAMERecord(from, to));
           from = to;
         }
         return Reply(q, rrs);
       },
       &errEntryCNAMEChain()},
      {"16 CNAMEs then the address",
       [](const Msg& q) {
         std::vector<dnsmsg::RR> rrs;
         std::string from = "n.example.";
         for (int i = 0; i < 16; ++i) {
           std::string to = "c" + std::to_string(i) + ".example.";
           rrs.push_back(CNAMERecord(from, to));
           from = to;
         }
         rrs.push_back(ARecord(from, "192.0.2.1"));
         return Reply(q, rrs);
       },
       nullptr},
      {"SERVFAIL passes as a code", [](const Msg& q) { return Reply(q, {}, dnsmsg::RcodeServerFailure); },
       nullptr},
  };
  for (const auto& c : cases) {
    auto f = [&c](async::Context, Msg q) { return Ready(c.reply(q)); };
    auto r = RunRRSet(Query("n.example.", dnsmsg::TypeA), f);
    if (c.want) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(Is(r.error(), *c.want)) << c.what << ": " << r.error().Text();
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
    }
  }
}

TEST(ExchangeEntryRRSet, ChainLimitCountsAllRoundsAndErrorsPassUnchanged) {
  // Nine CNAMEs per round, never an address: the second round passes 16.
  Script s;
  std::string from = "n.example.";
  for (int round = 0; round < 2; ++round) {
    std::string asked = from;
    std::vector<dnsmsg::RR> rrs;
    for (int i = 0; i < 9; ++i) {
      std::string to = "r" + std::to_string(round) + "c" + std::to_string(i) + ".example.";
      rrs.push_back(CNAMERecord(from, to));
      from = to;
    }
    s.answers[asked] = rrs;
  }
  auto r = RunRRSet(Query("n.example.", dnsmsg::TypeA), s.Func());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errEntryCNAMEChain()));

  static const Error boom("boom");
  auto failing = [](async::Context, Msg) { return Ready(Fail(boom)); };
  r = RunRRSet(Query("n.example.", dnsmsg::TypeA), failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), boom));
}

TEST(EntryResponseTTLs, ChainLimitsAndSmallestRepeat) {
  auto q = Query("N.example.", dnsmsg::TypeA);
  auto reply =
      Reply(q, {CNAMERecord("n.example.", "a.example.", 30), ARecord("a.example.", "192.0.2.1", 300),
                ARecord("a.example.", "192.0.2.2", 10), ARecord("A.example.", "192.0.2.2", 20),
                ARecord("stray.example.", "192.0.2.3", 5), AAAARecord("a.example.", "2001:db8::1", 5)});
  EXPECT_EQ(entryResponseTTLs(q, reply),
            (std::map<std::string, uint32_t>{{"192.0.2.1", 30}, {"192.0.2.2", 10}}));
}

TEST(EntryMessageAddresses, AddressRecordsOfNoerrorOnly) {
  auto q = Query("n.example.", dnsmsg::TypeA);
  auto mapped = dnsmsg::RR::Make("n.example.", 60, dnsmsg::A{*netip::ParseAddr("::ffff:192.0.2.9")});
  auto reply = Reply(q, {ARecord("n.example.", "192.0.2.1"), CNAMERecord("x.", "y."), mapped,
                         AAAARecord("other.", "2001:db8::1")});
  std::vector<std::string> got;
  for (const auto& a : entryMessageAddresses(&reply)) got.push_back(a.ToString());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.9", "2001:db8::1"}));
  reply.rcode = dnsmsg::RcodeNameError;
  EXPECT_TRUE(entryMessageAddresses(&reply).empty());
  EXPECT_TRUE(entryMessageAddresses(nullptr).empty());
}

TEST(EntryReferenceAnswerValues, UsableAddressesAndLifetime) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  testutil::FakeMapper mapper({"10.8.0.1"});
  auto q = Query("node.example.", dnsmsg::TypeA);
  struct Case {
    const char* what;
    std::vector<dnsmsg::RR> answer;
    bool keepMapped;
    std::vector<std::string> addresses;
    int64_t lifetime;
  } cases[] = {
      {"ttl 30", {ARecord("node.example.", "192.0.2.1", 30)}, false, {"192.0.2.1"}, 30},
      {"ttl capped", {ARecord("node.example.", "192.0.2.1", 3600)}, false, {"192.0.2.1"}, 300},
      {"chain ttl",
       {CNAMERecord("Node.example.", "a.", 20), ARecord("a.", "192.0.2.1", 100)},
       false,
       {"192.0.2.1"},
       20},
      {"mapped, unspecified, other family and duplicates",
       {ARecord("node.example.", "198.18.0.7"), ARecord("node.example.", "10.8.0.1"),
        ARecord("node.example.", "0.0.0.0"), ARecord("node.example.", "192.0.2.1", 50),
        ARecord("node.example.", "192.0.2.1", 40)},
       false,
       {"192.0.2.1"},
       40},
      {"mapped kept on request", {ARecord("node.example.", "198.18.0.7", 9)}, true, {"198.18.0.7"}, 9},
      {"only mapped", {ARecord("node.example.", "198.18.0.7")}, false, {}, 15},
      {"empty", {}, false, {}, 15},
  };
  for (const auto& c : cases) {
    auto reply = Reply(q, c.answer);
    auto v = entryReferenceAnswerValues(q, &reply, &mapper, c.keepMapped, now);
    EXPECT_EQ(v.lifetime.count(), c.lifetime) << c.what;
    if (c.addresses.empty()) {
      EXPECT_FALSE(v.reference) << c.what;
      continue;
    }
    ASSERT_TRUE(v.reference) << c.what;
    EXPECT_EQ(v.reference->Addresses, c.addresses) << c.what;
    EXPECT_EQ(v.reference->CheckedAt, "2027-01-15T08:00:00Z");
  }
  // AAAA: an IPv4-mapped value is of the other family.
  auto q6 = Query("node.example.", dnsmsg::TypeAAAA);
  auto r6 = Reply(
      q6, {AAAARecord("node.example.", "::ffff:192.0.2.1"), AAAARecord("node.example.", "2001:db8::1")});
  auto v6 = entryReferenceAnswerValues(q6, &r6, nullptr, false, now);
  ASSERT_TRUE(v6.reference);
  EXPECT_EQ(v6.reference->Addresses, (std::vector<std::string>{"2001:db8::1"}));

  auto bad = Reply(q, {ARecord("node.example.", "192.0.2.1")}, dnsmsg::RcodeServerFailure);
  EXPECT_FALSE(entryReferenceAnswerValues(q, &bad, nullptr, false, now).reference);
  auto other = Reply(Query("else.example.", dnsmsg::TypeA), {ARecord("else.example.", "192.0.2.1")});
  EXPECT_FALSE(entryReferenceAnswerValues(q, &other, nullptr, false, now).reference);
  EXPECT_FALSE(entryReferenceAnswerValues(q, nullptr, nullptr, false, now).reference);
}

TEST(MergeEntryReference, OrderAndOverwrite) {
  EntryDNSReference a{{"192.0.2.1"}, "2027-01-15T08:00:00Z", {{"192.0.2.1", "x"}}};
  EntryDNSReference b{
      {"192.0.2.1", "192.0.2.2"}, "2027-01-15T08:00:01Z", {{"192.0.2.1", "y"}, {"192.0.2.2", "y"}}};
  EXPECT_FALSE(mergeEntryReference(std::nullopt, std::nullopt));
  EXPECT_EQ(mergeEntryReference(a, std::nullopt)->Addresses, a.Addresses);
  EXPECT_EQ(mergeEntryReference(std::nullopt, b)->Addresses, b.Addresses);
  auto m = mergeEntryReference(a, b);
  EXPECT_EQ(m->Addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(m->Upstreams, (std::map<std::string, std::string>{{"192.0.2.1", "y"}, {"192.0.2.2", "y"}}));
  EXPECT_EQ(m->CheckedAt, "2027-01-15T08:00:01Z");
}

using AddrHandoff = dns::Handoff<std::vector<netip::Addr>>;

async::Task<Result<std::vector<netip::Addr>>> FamilyAnswer(Result<std::vector<netip::Addr>> a,
                                                           std::shared_ptr<AddrHandoff> aaaa,
                                                           uint16_t qtype) {
  if (qtype == dnsmsg::TypeA) co_return a;
  auto w = AddrHandoff::Wait(aaaa);
  co_return co_await std::move(w);
}

// A family lookup whose AAAA half is released by the test.
struct Families {
  Result<std::vector<netip::Addr>> a = std::vector<netip::Addr>{};
  std::shared_ptr<AddrHandoff> aaaa = std::make_shared<AddrHandoff>();

  EntryFamilyLookup Func() const {
    return [a = a, aaaa = aaaa](uint16_t qtype) { return FamilyAnswer(a, aaaa, qtype); };
  }
};

std::vector<std::string> Texts(const std::vector<netip::Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.ToString());
  return out;
}

TEST(LookupNodeFamilies, WaitRules) {
  static const Error aFailed("a failed"), aaaaFailed("aaaa failed");
  auto v4 = std::vector<netip::Addr>{*netip::ParseAddr("192.0.2.1")};
  auto v6 = std::vector<netip::Addr>{*netip::ParseAddr("2001:db8::1")};

  {  // A answers, AAAA never does: the IPv4 addresses after the wait.
    Families f;
    f.a = v4;
    auto r = zarvo::testing::Await(lookupNodeFamilies(async::Context::Background(), 0ms, f.Func()));
    ASSERT_TRUE(r);
    EXPECT_EQ(Texts(*r), (std::vector<std::string>{"192.0.2.1"}));
    f.aaaa->Set(Fail(errs::Canceled()));  // lets the AAAA task end
  }
  {  // Both answer: IPv4 first.
    Families f;
    f.a = v4;
    f.aaaa->Set(v6);
    auto r = zarvo::testing::Await(lookupNodeFamilies(async::Context::Background(), 10s, f.Func()));
    ASSERT_TRUE(r);
    EXPECT_EQ(Texts(*r), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  }
  {  // A fails, AAAA answers: the IPv6 addresses without error.
    Families f;
    f.a = Fail(aFailed);
    f.aaaa->Set(v6);
    auto r = zarvo::testing::Await(lookupNodeFamilies(async::Context::Background(), 0ms, f.Func()));
    ASSERT_TRUE(r);
    EXPECT_EQ(Texts(*r), (std::vector<std::string>{"2001:db8::1"}));
  }
  {  // Both empty: A's error first, then AAAA's, else an empty success.
    Families f;
    f.a = Fail(aFailed);
    f.aaaa->Set(Fail(aaaaFailed));
    auto r = zarvo::testing::Await(lookupNodeFamilies(async::Context::Background(), 0ms, f.Func()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), aFailed));
    Families g;
    g.aaaa->Set(Fail(aaaaFailed));
    r = zarvo::testing::Await(lookupNodeFamilies(async::Context::Background(), 0ms, g.Func()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), aaaaFailed));
    Families h;
    h.aaaa->Set(std::vector<netip::Addr>{});
    r = zarvo::testing::Await(lookupNodeFamilies(async::Context::Background(), 0ms, h.Func()));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  {  // No IPv4 address: the context's end fails the lookup.
    Families f;
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    cancel();
    auto r = zarvo::testing::Await(lookupNodeFamilies(ctx, 0ms, f.Func()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::Canceled()));
    f.aaaa->Set(Fail(errs::Canceled()));
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
