// Answers given at once (cache hits, fake addresses) against the full path:
// the same bytes for every query the fast path takes, and the full path for
// every query it must not take.
#include <gtest/gtest.h>

#include <array>

#include "engine/component/resolver/table.h"
#include "engine/dns/server.h"
#include "engine/dns/tests/stub.h"
#include "tests/support/coro.h"

namespace zarvo::dns {
namespace {

using namespace std::chrono_literals;
using testutil::Stub;
using testutil::StubReply;
using zarvo::testing::Await;

struct Skip final : constant::DomainMatcher {
  bool MatchDomain(std::string_view d) const override { return d == "real.test"; }
};

dnsmsg::RR A(const std::string& name, uint32_t ttl, const char* ip) {
  return dnsmsg::RR::Make(name, ttl, dnsmsg::A{*netip::ParseAddr(ip)});
}

// Upstream answers with shapes that exercise the patching: records of
// several TTLs, a CNAME chain (name pointers in RDATA), NXDOMAIN with an SOA
// in authority, glue in additional, an answer too big for 512 bytes.
StubReply Upstream(const Msg& q, bool) {
  const auto& qq = q.question[0];
  Msg r;
  dnsmsg::SetReply(r, q);
  r.recursion_available = true;
  if (qq.name == "multi.test.") {
    r.answer = {A(qq.name, 300, "192.0.2.1"), A(qq.name, 120, "192.0.2.2"), A(qq.name, 3600, "192.0.2.3")};
  } else if (qq.name == "www.chain.test.") {
    r.answer = {dnsmsg::RR::Make(qq.name, 600, dnsmsg::CNAME{"edge.chain.test."}),
                dnsmsg::RR::Make("edge.chain.test.", 60, dnsmsg::CNAME{"host.cdn.test."}),
                A("host.cdn.test.", 30, "198.51.100.7")};
  } else if (qq.name == "missing.test.") {
    r.rcode = dnsmsg::RcodeNameError;
    dnsmsg::SOA soa;
    soa.ns = "ns.test.";
    soa.mbox = "admin.test.";
    soa.serial = 7;
    soa.refresh = 3600;
    soa.retry = 600;
    soa.expire = 86400;
    soa.minttl = 90;
    r.ns = {dnsmsg::RR::Make("test.", 90, soa)};
  } else if (qq.name == "glue.test.") {
    r.answer = {A(qq.name, 200, "192.0.2.9")};
    r.ns = {dnsmsg::RR::Make("glue.test.", 7200, dnsmsg::NS{"ns1.glue.test."})};
    r.extra = {A("ns1.glue.test.", 7200, "192.0.2.53")};
  } else if (qq.name == "big.test.") {
    for (int i = 1; i <= 60; ++i)
      r.answer.push_back(A(qq.name, 100, ("192.0.2." + std::to_string(i)).c_str()));
  } else if (qq.qtype == dnsmsg::TypeAAAA) {
    r.answer = {dnsmsg::RR::Make(qq.name, 120, dnsmsg::AAAA{*netip::ParseAddr("2001:db8::1")})};
  } else {
    r.answer = {A(qq.name, 120, "192.0.2.1")};
  }
  return {r};
}

class AnswerNow : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting([this] { return now_; });
    trie::DomainTrie<resolver::HostValue> t;
    ASSERT_TRUE(t.Insert("h.test", *resolver::NewHostValue({"10.1.1.1", "fd00::1"})));
    ASSERT_TRUE(t.Insert("alias.test", *resolver::NewHostValueByDomain("target.test")));
    resolver::EngineHosts().Store(std::make_shared<const resolver::Hosts>(std::move(t)));
  }
  void TearDown() override {
    resolver::EngineHosts().Store(nullptr);
    SetClockForTesting(nullptr);
  }

  // A service over a resolver with an empty cache (or the last one's, with
  // sameCache) and an enhancer of its own.
  ServicePtr Make(constant::DNSMode mode, bool ipv6 = true, bool sameCache = false) {
    if (!sameCache) {
      Config cfg;
      cfg.Main = {NameServer{"udp", up_.Addr()}};
      resolvers_ = NewResolver(cfg);
    }
    fakeip::PoolPtr pool = *fakeip::New(*netip::ParsePrefix("198.18.0.0/16"), 1000, false);
    fakeip::PoolPtr pool6 = *fakeip::New(*netip::ParsePrefix("fc00::/64"), 1000, false);
    fakeip::Skipper skip;
    skip.Host = {std::make_shared<Skip>()};
    enhancer_ = NewEnhancer(ipv6, mode, pool, pool6, skip, 0, true);
    return NewService(resolvers_, enhancer_);
  }

  // The fast answer's bytes, or nothing when it declined.
  static std::optional<std::vector<uint8_t>> Fast(const ServicePtr& s, const std::vector<uint8_t>& q,
                                                  bool udp) {
    std::array<uint8_t, 4096> out{};
    const size_t n = s->AnswerNow(q, udp, out);
    if (n == 0) return std::nullopt;
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }

  TimePoint now_ = TimePoint(std::chrono::seconds(1'800'000'000));
  Stub up_{Upstream};
  Resolvers resolvers_;
  EnhancerPtr enhancer_;
};

struct Ask {
  std::string name;
  uint16_t type = dnsmsg::TypeA;
  int edns = 0;  // UDP size of an OPT record; 0: none
  bool doBit = false;
  bool cd = false;
  bool ad = false;
  bool rd = true;
};

std::vector<uint8_t> Wire(const Ask& a, uint16_t id) {
  Msg q;
  dnsmsg::SetQuestion(q, a.name, a.type);
  q.id = id;
  q.recursion_desired = a.rd;
  q.checking_disabled = a.cd;
  q.authenticated_data = a.ad;
  if (a.edns) dnsmsg::SetEdns0(q, static_cast<uint16_t>(a.edns), a.doBit);
  return *dnsmsg::Pack(q);
}

TEST_F(AnswerNow, CacheHitsAndFakeAddressesAreTheFullPathsBytes) {
  using constant::DNSMode;
  struct Case {
    DNSMode mode;
    Ask ask;
    std::chrono::seconds later;  // after the answer was cached
    bool fast;                   // the fast path takes it
    bool udp = true;
  } cases[] = {
      {DNSMode::Normal, {"plain.test."}, 0s, true},
      {DNSMode::Normal, {"plain.test.", dnsmsg::TypeAAAA}, 0s, true},
      {DNSMode::Normal, {"Mixed-Case_1.test."}, 0s, true},
      // TTL decay: the smallest TTL of each section counts down, the others
      // keep their offsets; at the last second the smallest is 1.
      {DNSMode::Normal, {"multi.test."}, 37s, true},
      {DNSMode::Normal, {"multi.test."}, 119s, true},
      {DNSMode::Normal, {"www.chain.test."}, 29s, true},
      {DNSMode::Normal, {"missing.test."}, 10s, true},
      {DNSMode::Normal, {"glue.test."}, 150s, true},
      // An expired entry is served with TTL 1 and refreshed: the full path.
      {DNSMode::Normal, {"plain.test."}, 121s, false},
      // EDNS: the reply gains an OPT record of 1232 with DO as asked.
      {DNSMode::Normal, {"plain.test.", dnsmsg::TypeA, 4096, true}, 5s, true},
      {DNSMode::Normal, {"plain.test.", dnsmsg::TypeA, 512, false, true, true, false}, 5s, true},
      // Too big for 512 bytes: the full path cuts it; with room it is whole.
      {DNSMode::Normal, {"big.test."}, 0s, false},
      {DNSMode::Normal, {"big.test.", dnsmsg::TypeA, 4096}, 0s, true},
      {DNSMode::Normal, {"big.test."}, 0s, true, false},
      // Hosts entries and aliases are the hosts link's.
      {DNSMode::Normal, {"h.test."}, 0s, false},
      {DNSMode::Normal, {"alias.test."}, 0s, false},
      // Other types, and names whose text form escapes something.
      {DNSMode::Normal, {"plain.test.", dnsmsg::TypeMX}, 0s, false},
      {DNSMode::Normal, {"odd\\ name.test."}, 0s, false},
      // Fake addresses, with and without EDNS; a skipped name is answered
      // from the cache (and recorded, as in the mapping mode).
      {DNSMode::FakeIP, {"f.test."}, 0s, true},
      {DNSMode::FakeIP, {"f.test.", dnsmsg::TypeAAAA}, 0s, true},
      {DNSMode::FakeIP, {"g.test.", dnsmsg::TypeA, 1400, true, true, true}, 0s, true},
      {DNSMode::FakeIP, {"h.test."}, 0s, false},
      {DNSMode::FakeIP, {"real.test."}, 3s, true},
      {DNSMode::FakeIP, {"f.test.", dnsmsg::TypeHTTPS}, 0s, false},
      {DNSMode::Mapping, {"plain.test."}, 0s, true},
      {DNSMode::Mapping, {"www.chain.test.", dnsmsg::TypeA, 1232}, 12s, true},
      {DNSMode::Mapping, {"h.test."}, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask.name + " type " + std::to_string(c.ask.type) + " +" + std::to_string(c.later.count()) +
                 "s edns " + std::to_string(c.ask.edns));
    auto s = Make(c.mode);
    // Cached (or the fake address handed out) by a first query.
    ASSERT_TRUE(Await(ServeWire(s, Wire(c.ask, 0x1111), c.udp)));
    now_ += c.later;
    const auto query = Wire(c.ask, 0xbeef);
    // The fast path first: the full one would refresh a stale entry.
    const auto fast = Fast(s, query, c.udp);
    const auto full = Await(ServeWire(s, query, c.udp));
    ASSERT_TRUE(full);
    if (!c.fast) {
      EXPECT_FALSE(fast);
      continue;
    }
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, *full);
    EXPECT_EQ((*fast)[0] << 8 | (*fast)[1], 0xbeef);
  }
}

TEST_F(AnswerNow, CacheHitsAreRecordedAsTheMappingLinkRecordsThem) {
  // Cached through one enhancer, answered at once through a fresh one: its
  // mapping learns the global addresses with the answer's TTL left.
  const std::pair<constant::DNSMode, const char*> cases[] = {
      {constant::DNSMode::Mapping, "multi.test."},
      {constant::DNSMode::Mapping, "real.test."},
      {constant::DNSMode::FakeIP, "real.test."},  // skipped: not a fake address
  };
  for (const auto& [mode, name] : cases) {
    {
      Make(mode);
      ASSERT_TRUE(Await(ServeWire(Make(mode, true, true), Wire({name}, 1), true)));
      now_ += 20s;
      auto s = Make(mode, true, true);
      ASSERT_TRUE(Fast(s, Wire({name}, 2), true));
      const std::string host(TrimDots(name));
      EXPECT_EQ(enhancer_->FindHostByIP(*netip::ParseAddr("192.0.2.1")).value_or("-"), host) << name;
      // multi.test.'s 120 s record has 100 s left; the mapping keeps it so long.
      auto left = enhancer_->mapping->GetWithExpire(*netip::ParseAddr("192.0.2.1"));
      ASSERT_TRUE(left);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(left->second - now_).count(),
                std::string(name) == "multi.test." ? 280 : 100)
          << name;
    }
  }
}

TEST_F(AnswerNow, DeclinesWhatTheChainAnswersOtherwise) {
  auto s = Make(constant::DNSMode::Normal, false);
  ASSERT_TRUE(Await(ServeWire(s, Wire({"six.test.", dnsmsg::TypeAAAA}, 1), true)));
  // Without IPv6 an AAAA question gets the empty answer of the resolver link.
  EXPECT_FALSE(Fast(s, Wire({"six.test.", dnsmsg::TypeAAAA}, 2), true));

  s = Make(constant::DNSMode::Normal);
  ASSERT_TRUE(Await(ServeWire(s, Wire({"plain.test."}, 1), true)));
  auto q = Wire({"plain.test."}, 3);
  EXPECT_TRUE(Fast(s, q, true));
  // A reply, a second question, a record in answer, an opcode other than
  // QUERY, bytes cut in the question: all the full path's.
  for (auto mutate : std::vector<std::function<void(std::vector<uint8_t>&)>>{
           [](auto& w) { w[2] |= 0x80; },
           [](auto& w) { w[5] = 2; },
           [](auto& w) { w[7] = 1; },
           [](auto& w) { w[2] |= 0x10; },
           [](auto& w) { w.erase(w.end() - 3, w.end()); },
           [](auto& w) { w.erase(w.begin() + 11, w.end()); },
       }) {
    auto m = q;
    mutate(m);
    EXPECT_FALSE(Fast(s, m, true));
  }
  // A reply room too small for the answer.
  std::array<uint8_t, 20> tiny{};
  EXPECT_EQ(s->AnswerNow(q, true, tiny), 0u);
  // A service over a chain of its own has no fast answers.
  s = Make(constant::DNSMode::Normal);
  Service bare(
      NewHandler(resolvers_, NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, {}, 0, false)));
  EXPECT_EQ(bare.AnswerNow(q, true, tiny), 0u);
}

}  // namespace
}  // namespace zarvo::dns
