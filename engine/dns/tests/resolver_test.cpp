// The answer cache, the policy, and the resolvers over scripted nameservers.
#include "engine/dns/resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "engine/dns/exchange.h"
#include "engine/dns/handoff.h"
#include "engine/dns/tests/stub.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace zarvo::dns {
namespace {

using namespace std::chrono_literals;
using testutil::Query;
using testutil::Stub;
using testutil::StubReply;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;

// Flattens a lookup result to one string, addresses separated by spaces or "error: " and the
// message, so success and failure can share one expected value.
std::string Text(const Result<resolver::IPs>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const auto& ip : *r) out += (out.empty() ? "" : " ") + ip.ToString();
  return out;
}

// Blocks until the resolver's coroutine is done. Everything is passed as a parameter, not
// captured, so the coroutine frame owns the resolver, the message and the context.
Result<Msg> Exchange(ResolverPtr r, Msg q, Context ctx = Context::Background()) {
  return Await([](ResolverPtr r, Msg q, Context ctx) -> Task<Result<Msg>> {
    auto ex = r->ExchangeContext(ctx, std::move(q));
    co_return co_await std::move(ex);
  }(std::move(r), std::move(q), std::move(ctx)));
}

Result<resolver::IPs> Lookup(ResolverPtr r, std::string host, uint16_t t = 0) {
  // TypeA asks for IPv4 only and TypeAAAA for IPv6 only. The default 0, like other values, falls
  // through to LookupIP, which asks for both families.
  return Await([](ResolverPtr r, std::string host, uint16_t t) -> Task<Result<resolver::IPs>> {
    Context bg = Context::Background();
    auto l = t == dnsmsg::TypeA ? r->LookupIPv4(bg, host) : t == dnsmsg::TypeAAAA ? r->LookupIPv6(bg, host)
                                                                                 : r->LookupIP(bg, host);
    co_return co_await std::move(l);
  }(std::move(r), std::move(host), t));
}

// Matches whole names only: a set with b.test does not match x.b.test. Names are expected without
// the trailing dot.
struct Names final : constant::DomainMatcher {
  explicit Names(std::set<std::string> n) : names(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return names.contains(std::string(d)); }
  std::set<std::string> names;
};
// Matches one single address, not a range. An unparsable string must not be passed, since the
// parse result is dereferenced.
struct IpSet final : constant::IpMatcher {
  explicit IpSet(std::string ip) : ip(*netip::ParseAddr(ip)) {}
  bool MatchIp(const netip::Addr& a) const override { return a == ip; }
  netip::Addr ip;
};

// ---- cache and helpers -----------------------------------------------------------

class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed callback holds a pointer to this fixture, so TearDown has to remove it before
    // the fixture is destroyed.
    SetClockForTesting([this] { return now_.load(); });
  }
  void TearDown() override { SetClockForTesting(nullptr); }
  // Time stands still unless a test moves it, which makes expiry checks exact. The value is atomic
  // so that it can be moved while other code reads it through the callback.
  std::atomic<TimePoint> now_{TimePoint(std::chrono::seconds(1'800'000'000))};
};

using AnswerCache = FixedClock;

TEST_F(AnswerCache, LifetimeIsTheSmallestTtlOfAllSections) {
  auto q = Query("x.test.", dnsmsg::TypeA);
  struct Case {
    std::string what;
    Msg msg;
    int64_t want;  // seconds; 0: not stored
    dnsmsg::Question question;
  };
  Msg two = Stub::Answer(q, {"192.0.2.1", "192.0.2.2"}, 300);
  two.answer[1].ttl = 60;
  Msg glue = Stub::Answer(q, {"192.0.2.1"}, 300);
  // The additional record has the smallest TTL, 30 against 300 in the answer, so the entry must
  // live 30 seconds.
  glue.extra.push_back(dnsmsg::RR::Make("ns.test.", 30, dnsmsg::A{*netip::ParseAddr("192.0.2.53")}));
  // An OPT record's TTL field holds flags, not a lifetime, and is 0 here. Counting it would make
  // the minimum 0 and keep the message out of the cache.
  dnsmsg::SetEdns0(glue, 1232, false);
  // Neither this message nor the next has records to take a TTL from. The failure is still kept
  // for 5 seconds, while the empty success is not stored.
  Msg servfail = Stub::Code(q, dnsmsg::RcodeServerFailure);
  Msg empty = Stub::Code(q, dnsmsg::RcodeSuccess);
  Msg zero = Stub::Answer(q, {"192.0.2.1"}, 0);
  auto acme = Query("_acme-challenge.host.test.", dnsmsg::TypeTXT);
  Msg acmeMsg = Stub::Answer(acme, {"192.0.2.1"});
  // The same message is stored under a TXT and an A question below. Only the TXT one is refused,
  // so the decision comes from the question's name and type and not from the records.
  auto acmeA = Query("_acme-challenge.host.test.", dnsmsg::TypeA);
  Case cases[] = {
      {"smallest answer ttl", two, 60, q.question[0]},
      {"glue counts, OPT ignored", glue, 30, q.question[0]},
      {"servfail", servfail, 5, q.question[0]},
      {"noerror without records", empty, 0, q.question[0]},
      {"ttl 0", zero, 0, q.question[0]},
      {"acme txt", acmeMsg, 0, acme.question[0]},
      {"acme a", acmeMsg, 60, acmeA.question[0]},
  };
  for (const auto& c : cases) {
    // A new cache for each case keeps an entry of an earlier case from satisfying a later lookup,
    // as several cases share one question.
    auto cache = NewCache("", 0);
    PutMsgToCache(*cache, c.question, c.msg);
    auto got = GetMsgFromCache(*cache, c.question);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->expiry - now_.load(), std::chrono::seconds(c.want)) << c.what;
    // The stored copy must have no OPT record, even when the message put in had one, as in the
    // glue case.
    EXPECT_EQ(dnsmsg::IsEdns0(got->msg), nullptr) << c.what;
  }
}

TEST_F(AnswerCache, LruEvictsTheLeastRecentlyUsedAndKeepsExpiredEntries) {
  // The sequence below must end the same way for all three algorithm names.
  for (const char* algorithm : {"", "lru", "ARC"}) {
    auto cache = NewCache(algorithm, 2);
    auto put = [&](const char* name, int ttl) {
      auto q = Query(name, dnsmsg::TypeA);
      PutMsgToCache(*cache, q.question[0], Stub::Answer(q, {"192.0.2.1"}, ttl));
    };
    // Looking an entry up also counts as using it, so calls to has change which entry is evicted
    // next. Their order in this test matters.
    auto has = [&](const char* name) { return GetMsgFromCache(*cache, Query(name, dnsmsg::TypeA).question[0]).has_value(); };
    put("a.test.", 1);
    put("b.test.", 60);
    now_ = now_.load() + 10s;
    EXPECT_TRUE(has("a.test."));  // expired, still there, now the most recent
    // The cache holds two entries. Reading a.test made b.test the least recently used, so adding
    // c.test evicts b.test, although a.test expired 9 seconds ago and b.test is still valid.
    put("c.test.", 60);
    EXPECT_TRUE(has("a.test.") && has("c.test.")) << algorithm;
    EXPECT_FALSE(has("b.test.")) << algorithm;
    put("c.test.", 30);  // replaced, not added
    EXPECT_EQ(cache->Len(), 2u);
    cache->Clear();
    EXPECT_EQ(cache->Len(), 0u);
    EXPECT_FALSE(has("a.test."));
  }
}

TEST(MessageHelpers, LogFormsAndEmptyAnswer) {
  auto q = Query("x.test.", dnsmsg::TypeA);
  EXPECT_EQ(MsgToLogString(Stub::Answer(q, {"192.0.2.1", "192.0.2.2"})), "[192.0.2.1 192.0.2.2] A");
  EXPECT_EQ(MsgToLogString(Stub::Code(q, 0)), "[] A");
  auto h = Query("x.test.", dnsmsg::TypeHTTPS);
  Msg hm = Stub::Code(h, 0);
  dnsmsg::HTTPS rec;
  rec.priority = 1;
  rec.target = ".";
  // Three parameters show the three log treatments: alpn is printed with its values, ipv4hint by
  // key alone, and the ECH configuration is left out.
  rec.value = {dnsmsg::SvcbAlpn{{"h3", "h2"}}, dnsmsg::SvcbIPv4Hint{{*netip::ParseAddr("192.0.2.1")}},
               dnsmsg::SvcbECHConfig{{1, 2, 3}}};
  hm.answer.push_back(dnsmsg::RR::Make("x.test.", 60, rec));
  EXPECT_EQ(MsgToLogString(hm), "[alpn:h3,h2;ipv4hint] HTTPS");

  // The copy starts with recursion desired set, as in q. For an opcode other than a query the
  // empty reply clears that flag and checking disabled; the plain query further down keeps
  // recursion desired.
  Msg notify = q;
  notify.opcode = dnsmsg::OpcodeNotify;
  notify.checking_disabled = true;
  Msg e = HandleMsgWithEmptyAnswer(notify);
  EXPECT_FALSE(e.recursion_desired || e.checking_disabled);
  EXPECT_TRUE(e.response && e.authoritative && e.recursion_available);
  EXPECT_EQ(e.question, q.question);
  Msg eq = HandleMsgWithEmptyAnswer(q);
  EXPECT_TRUE(eq.recursion_desired);
}

// ---- policy -------------------------------------------------------------------------

TEST(Policy, RunsOfDomainsBecomeOneTrieInPlace) {
  // The order of these five entries gives three policies: a trie for a.test, the matcher, and a
  // second trie for what follows it. The entry without servers and the malformed pattern add no
  // policy of their own. Merging the two tries would change which entry wins.
  std::vector<Policy> entries = {
      {"a.test", nullptr, {NameServer{"udp", "10.0.0.1:53"}}},
      {"", std::make_shared<Names>(std::set<std::string>{"b.test"}), {NameServer{"udp", "10.0.0.2:53"}}},
      {"+.b.test", nullptr, {NameServer{"udp", "10.0.0.3:53"}}},
      {"c.test", nullptr, {}},  // no client: never matches
      {"bad..pattern", nullptr, {NameServer{"udp", "10.0.0.4:53"}}},
  };
  zarvo::testing::LogCapture logs;
  auto p = BuildPolicies(entries, [](const std::vector<NameServer>& s) { return Transform(s, nullptr); });
  ASSERT_EQ(p.size(), 3u);
  // Returns the address of the first client in the matching policy, or "none". Each entry has its
  // own server address, so the result identifies the entry.
  auto addr = [&](std::string name) {
    const auto* c = MatchPolicy(p, Query(name, dnsmsg::TypeA));
    return c ? (*c)[0]->Address() : std::string("none");
  };
  EXPECT_EQ(addr("a.test."), "udp://10.0.0.1:53");
  // A name matches with or without its trailing dot.
  EXPECT_EQ(addr("a.test"), "udp://10.0.0.1:53");
  EXPECT_EQ(addr("b.test."), "udp://10.0.0.2:53");  // the matcher comes first
  // The matcher holds b.test alone, so this subdomain passes it by and reaches the trie after it.
  EXPECT_EQ(addr("x.b.test."), "udp://10.0.0.3:53");
  EXPECT_EQ(addr("c.test."), "none");
  EXPECT_EQ(addr("."), "none");
  EXPECT_TRUE(logs.Has("[DNS] skip invalid nameserver policy: "));
}

// ---- resolver --------------------------------------------------------------------

TEST(NewResolver, SharesClientsAcrossLists) {
  NameServer a{"udp", "10.0.0.1:53"};
  // The same server with different parameters. The subnet parameter can be applied in a wrapper
  // around the shared client, whereas the timeout has to give a different client object.
  NameServer aEcs = a;
  aEcs.Params = {{"ecs", "10.0.0.0/8"}};
  NameServer aTimeout = a;
  aTimeout.Params = {{"timeout", "1"}};
  Config cfg;
  cfg.Main = {a};
  cfg.Fallback = {aEcs, aTimeout};
  cfg.NameServerPolicy = {{"p.test", nullptr, {a}}};
  cfg.DirectServer = {a};
  auto r = NewResolver(cfg);
  ASSERT_TRUE(r.Main && r.DirectResolver);
  EXPECT_FALSE(r.ProxyResolver);
  // Invalid() yields true with a main server configured, and false for the empty Config at the end
  // of this test.
  EXPECT_TRUE(r.Main->Invalid());
  const ClientPtr& main = r.Main->MainClients()[0];
  // Compares pointers, not addresses: the direct list and the policy must hold the very object of
  // the main list, so one server does not get several transports.
  EXPECT_EQ(r.DirectResolver->MainClients()[0], main);
  EXPECT_EQ((*MatchPolicy(r.Main->Policies(), Query("p.test.", dnsmsg::TypeA)))[0], main);
  ASSERT_EQ(r.Main->FallbackClients().size(), 2u);
  auto* ecs = dynamic_cast<WrappingClient*>(r.Main->FallbackClients()[0].get());
  ASSERT_NE(ecs, nullptr);
  EXPECT_EQ(ecs->Unwrap(), main);  // one transport under another wrapper
  EXPECT_NE(r.Main->FallbackClients()[1], main);

  Config empty;
  EXPECT_FALSE(NewResolver(empty).Main->Invalid());
}

// Adds two scripted nameservers to the fixed clock. Their request counts show whether an answer
// came from upstream, from the cache or from an exchange already under way.
class Resolving : public FixedClock {
 protected:
  // a.test: A 192.0.2.1 (TTL 300) and 192.0.2.2 (TTL 60); AAAA 2001:db8::1
  // slow.test: as a.test after 200 ms; fail.test: SERVFAIL;
  // v6only.test: A SERVFAIL, AAAA 2001:db8::6 after 300 ms;
  // v6slow.test: A 192.0.2.3, AAAA after 300 ms; none.test: SERVFAIL.
  static StubReply Main(const Msg& q, bool) {
    // Names with special behaviour are tested first, since the type checks at the end would
    // otherwise answer for them. Any name not listed gets the a.test answer, so tests can use new
    // names freely.
    const auto& qq = q.question[0];
    if (qq.name == "fail.test." || qq.name == "none.test.") return {Stub::Code(q, dnsmsg::RcodeServerFailure)};
    if (qq.name == "v6only.test.") {
      if (qq.qtype == dnsmsg::TypeA) return {Stub::Code(q, dnsmsg::RcodeServerFailure)};
      return {Stub::Answer(q, {"2001:db8::6"}), 300ms};
    }
    if (qq.name == "v6slow.test.") {
      if (qq.qtype == dnsmsg::TypeA) return {Stub::Answer(q, {"192.0.2.3"})};
      return {Stub::Answer(q, {"2001:db8::3"}), 300ms};
    }
    if (qq.name == "empty.test.") return {Stub::Code(q, 0)};
    // This is the address that the filter set up in Make rejects, so a good main answer for this
    // name leads to the fallback.
    if (qq.name == "filtered.test.") return {Stub::Answer(q, {"198.51.100.1"})};
    if (qq.qtype == dnsmsg::TypeAAAA) return {Stub::Answer(q, {"2001:db8::1"})};
    if (qq.qtype != dnsmsg::TypeA) return {Stub::Code(q, 0)};
    Msg r = Stub::Answer(q, {"192.0.2.1", "192.0.2.2"}, 300);
    r.answer[1].ttl = 60;
    return {r, qq.name == "slow.test." ? 200ms : 0ms};
  }
  // Gives one A record for any question, even a CNAME one. The main server never returns this
  // address, so seeing it proves that the fallback answered.
  static StubReply Fallback(const Msg& q, bool) { return {Stub::Answer(q, {"203.0.113.9"})}; }

  // Each call builds a new resolver over the same two stubs, so request counts add up across
  // resolvers within a test. The lazy argument has an effect only together with a fallback.
  Resolvers Make(bool withFallback = false, bool lazy = false) {
    Config cfg;
    cfg.Main = {NameServer{"udp", main_.Addr()}};
    if (withFallback) {
      cfg.Fallback = {NameServer{"udp", fallback_.Addr()}};
      cfg.FallbackIPFilter = {std::make_shared<IpSet>("198.51.100.1")};
      cfg.FallbackDomainFilter = {std::make_shared<Names>(std::set<std::string>{"only-fallback.test"})};
      cfg.FallbackLazyQuery = lazy;
    }
    return NewResolver(cfg);
  }

  Stub main_{Main};
  Stub fallback_{Fallback};
};

TEST_F(Resolving, CachedAnswersCarryTheRemainingTimeThenTtlOneAndOneRefresh) {
  auto r = Make().Main;
  auto first = Exchange(r, Query("a.test.", dnsmsg::TypeA));
  ASSERT_TRUE(first);
  EXPECT_EQ(main_.Count(), 1u);

  now_ = now_.load() + 10s;
  auto q = Query("a.test.", dnsmsg::TypeA);
  auto hit = Exchange(r, q);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, q.id);
  ASSERT_EQ(hit->answer.size(), 2u);
  // Each record loses the 10 seconds that passed: 300 becomes 290 and 60 becomes 50.
  EXPECT_EQ(hit->answer[0].ttl, 290u);
  EXPECT_EQ(hit->answer[1].ttl, 50u);
  EXPECT_EQ(main_.Count(), 1u);

  // The smallest TTL gave the entry 60 seconds, and 70 have now passed since it was stored.
  now_ = now_.load() + 60s;  // expired: served at once, refreshed behind
  auto stale = Exchange(r, Query("a.test.", dnsmsg::TypeA));
  ASSERT_TRUE(stale);
  for (const auto& rr : stale->answer) EXPECT_EQ(rr.ttl, 1u);
  // The stale reply does not wait for the refresh, so the second request may reach the stub only
  // later.
  EXPECT_TRUE(WaitUntil([&] { return main_.Count() == 2u; }));
}

TEST_F(Resolving, ConcurrentQuestionsShareOneUpstreamExchange) {
  auto r = Make().Main;
  auto results = Await([](ResolverPtr r) -> Task<std::vector<Result<Msg>>> {
    // A handoff is held by both the spawned task that fills it and this coroutine that waits on
    // it, hence the shared pointers.
    std::vector<std::shared_ptr<Handoff<Msg>>> hs;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      auto h = std::make_shared<Handoff<Msg>>();
      hs.push_back(h);
      // The lambda object is gone at the end of this statement while its coroutine may still run.
      // The resolver and the handoff are therefore arguments, copied into the frame; captures
      // would dangle.
      async::Spawn(ex, [](ResolverPtr r, std::shared_ptr<Handoff<Msg>> h) -> Task<void> {
        auto e = r->ExchangeContext(Context::Background(), Query("slow.test.", dnsmsg::TypeA));
        h->Set(co_await std::move(e));
      }(r, h));
    }
    std::vector<Result<Msg>> out;
    // Waiting starts only after all five tasks are spawned. Waiting inside the first loop would
    // run them one by one, and the later ones would find the answer in the cache instead of
    // joining the open exchange.
    for (auto& h : hs) {
      auto w = Handoff<Msg>::Wait(h);
      out.push_back(co_await std::move(w));
    }
    co_return out;
  }(r));
  for (const auto& m : results) EXPECT_TRUE(m && m->answer.size() == 2);
  EXPECT_EQ(main_.Count(), 1u);
}

TEST_F(Resolving, CallerThatLeavesGetsItsErrorAndTheAnswerLandsInTheCache) {
  auto r = Make().Main;
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  // Cancelled before the exchange even starts, so the caller cannot see the answer that arrives
  // 200 ms later.
  cancel();
  auto gone = Exchange(r, Query("slow.test.", dnsmsg::TypeA), ctx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), errs::Canceled()));
  // The exchange goes on; a later caller joins it or reads the cache.
  auto later = Exchange(r, Query("slow.test.", dnsmsg::TypeA));
  ASSERT_TRUE(later);
  // A single request for two calls shows that the caller's cancellation did not stop the exchange
  // it had started.
  EXPECT_EQ(main_.Count(), 1u);
  EXPECT_TRUE(GetMsgFromCache(r->AnswerCache(), Query("slow.test.", dnsmsg::TypeA).question[0]));
}

TEST_F(Resolving, UnsharedFailureIsRetriedThreeTimesInTheBackground) {
  auto r = Make().Main;
  auto e = Exchange(r, Query("fail.test.", dnsmsg::TypeMX));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  // The caller's own request and three retries make four. Exchange returns its error without
  // waiting for the retries, so the count is polled.
  EXPECT_TRUE(WaitUntil([&] { return main_.Count() == 4u; }));
}

TEST_F(Resolving, FallbackDecisions) {
  auto r = Make(true).Main;
  // Accepted main answer.
  EXPECT_EQ(Text(Lookup(r, "a.test", dnsmsg::TypeA)), "192.0.2.1 192.0.2.2");
  // A filtered address sends the question to the fallback.
  EXPECT_EQ(Text(Lookup(r, "filtered.test", dnsmsg::TypeA)), "203.0.113.9");
  // A main answer without addresses too.
  EXPECT_EQ(MsgToLogString(*Exchange(r, Query("empty.test.", dnsmsg::TypeCNAME))), "[203.0.113.9] CNAME");
  // A fallback-only name never reaches the main server.
  size_t before = main_.Count();
  EXPECT_EQ(Text(Lookup(r, "only-fallback.test", dnsmsg::TypeA)), "203.0.113.9");
  EXPECT_EQ(main_.Count(), before);
  // Other types go to the main servers only.
  size_t fb = fallback_.Count();
  ASSERT_TRUE(Exchange(r, Query("t.test.", dnsmsg::TypeTXT)));
  EXPECT_EQ(fallback_.Count(), fb);
}

TEST_F(Resolving, LazyFallbackIsAskedOnlyWhenTheMainAnswerIsRejected) {
  auto eager = Make(true, false).Main;
  ASSERT_TRUE(Exchange(eager, Query("a.test.", dnsmsg::TypeA)));
  // The main answer is accepted here, yet the fallback is asked as well. Waiting lets that request
  // be counted before the lazy resolver begins.
  EXPECT_TRUE(WaitUntil([&] { return fallback_.Count() == 1u; }));

  auto lazy = Make(true, true).Main;
  // The main answer for b.test passes the filter, so the lazy resolver must not add to the count.
  ASSERT_TRUE(Exchange(lazy, Query("b.test.", dnsmsg::TypeA)));
  ASSERT_TRUE(Exchange(lazy, Query("filtered.test.", dnsmsg::TypeA)));
  EXPECT_EQ(fallback_.Count(), 2u);  // the eager one and the rejected one
}

TEST_F(Resolving, LookupIPNeverReportsAnEmptyListAsSuccess) {
  auto r = Make().Main;
  struct Case {
    std::string host;
    uint16_t type;  // 0: both families
    std::string want;
  } cases[] = {
      {"a.test", 0, "192.0.2.1 192.0.2.2 2001:db8::1"},
      // The A lookup fails and AAAA answers after the 100 ms wait: the
      // AAAA answer counts (the wait applies only after a good A answer).
      {"v6only.test", 0, "2001:db8::6"},
      {"none.test", 0, "error: couldn't find ip"},
      // A good A answer waits for AAAA only 100 ms.
      {"v6slow.test", 0, "192.0.2.3"},
      {"2001:db8::9", 0, "2001:db8::9"},
      {"2001:db8::9", dnsmsg::TypeA, "error: ip version error"},
      {"::ffff:1.2.3.4", dnsmsg::TypeA, "1.2.3.4"},
      {"1.2.3.4", dnsmsg::TypeAAAA, "error: ip version error"},
      {"empty.test", dnsmsg::TypeA, "error: couldn't find ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Lookup(r, c.host, c.type)), c.want) << c.host;
  // The table compares only the text. This confirms that callers can also recognise the error by
  // its identity.
  auto nf = Lookup(r, "none.test");
  ASSERT_FALSE(nf);
  EXPECT_TRUE(Is(nf.error(), resolver::ErrIPNotFound()));
}

TEST_F(Resolving, WireExchangeAndDebugLines) {
  // Has to exist before the first exchange, or the lines that exchange logs would be missed.
  zarvo::testing::LogCapture logs;
  auto r = Make().Main;
  Msg q = Query("a.test.", dnsmsg::TypeA);
  auto wire = Await([](ResolverPtr r, std::vector<uint8_t> q) -> Task<Result<std::vector<uint8_t>>> {
    auto e = r->ExchangeContext(Context::Background(), std::move(q));
    co_return co_await std::move(e);
  }(r, *dnsmsg::Pack(q)));
  ASSERT_TRUE(wire);
  auto m = dnsmsg::Unpack(*wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, q.id);
  // Asks the wire query's question again through the message overload. Both overloads share the
  // cache, which is what produces the cache hit line checked below.
  ASSERT_TRUE(Exchange(r, q));
  EXPECT_TRUE(logs.Has("[DNS] resolve a.test A from udp://" + main_.Addr()));
  EXPECT_TRUE(logs.Has("[DNS] a.test --> [192.0.2.1 192.0.2.2] A from udp://" + main_.Addr()));
  // The expected text stops after the first digits of the expiry, so the rest of the time format
  // is left open.
  EXPECT_TRUE(logs.Has("[DNS] cache hit a.test --> [192.0.2.1 192.0.2.2] A, expire at 20"));
}

}  // namespace
}  // namespace zarvo::dns
