// The tunnel's walk with its rule-list index against the plain walk: the
// same random lists go into two tunnels, one as parsed (runs of host and
// address rules looked up) and one with every rule hidden behind a kind
// the index does not know (every rule asked in turn), and the same random
// flows go through both.
#include <gtest/gtest.h>

#include <random>

#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tests/helpers.h"

namespace zarvo::tunnel::testing {
namespace {

using constant::NetWork;
using constant::RulePtr;

// What the walk has asked last: the position of the rule in its list.
struct Asked {
  size_t at = 0;
};

// Notes its position, then hands the match to the wrapper it holds. It is a
// rule wrapper itself, so the index looks through it to the rule.
class Noted final : public constant::RuleWrapper {
 public:
  Noted(std::shared_ptr<rules::wrapper::RuleWrapper> inner, size_t at, Asked* asked)
      : inner_(std::move(inner)), at_(at), asked_(asked) {}
  std::string Adapter() const override { return inner_->Adapter(); }
  constant::RuleMatch Match(Metadata& m, const constant::RuleMatchHelper& h) const override {
    asked_->at = at_;
    return inner_->Match(m, h);
  }
  std::string Payload() const override { return inner_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return inner_->ProviderNames(); }
  constant::RuleType RuleType() const override { return inner_->RuleType(); }
  std::chrono::system_clock::time_point HitAt() const override { return inner_->HitAt(); }
  uint64_t HitCount() const override { return inner_->HitCount(); }
  bool IsDisabled() const override { return inner_->IsDisabled(); }
  std::chrono::system_clock::time_point MissAt() const override { return inner_->MissAt(); }
  uint64_t MissCount() const override { return inner_->MissCount(); }
  void SetDisabled(bool disabled) override { inner_->SetDisabled(disabled); }
  RulePtr Unwrap() const override { return inner_; }

 private:
  std::shared_ptr<rules::wrapper::RuleWrapper> inner_;
  size_t at_;
  Asked* asked_;
};

// Hands everything to the rule it holds without being a wrapper or one of
// the kinds the index knows: a list of these is walked one rule at a time.
class Opaque final : public constant::Rule {
 public:
  explicit Opaque(RulePtr inner) : inner_(std::move(inner)) {}
  std::string Adapter() const override { return inner_->Adapter(); }
  constant::RuleMatch Match(Metadata& m, const constant::RuleMatchHelper& h) const override {
    return inner_->Match(m, h);
  }
  std::string Payload() const override { return inner_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return inner_->ProviderNames(); }
  constant::RuleType RuleType() const override { return inner_->RuleType(); }

 private:
  RulePtr inner_;
};

// Answers names from a table and notes, per lookup, the name and the rule
// being asked when it came.
class NotingResolver final : public resolver::Resolver {
 public:
  std::map<std::string, resolver::IPs> answers;
  const Asked* asked = nullptr;
  std::vector<std::pair<std::string, size_t>> lookups;

  bool Invalid() const override { return true; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return Fail(Error("no exchange"));
  }
  Task<Result<resolver::IPs>> LookupIP(Context, std::string host) override { return Answer(this, host); }
  Task<Result<resolver::IPs>> LookupIPv4(Context, std::string host) override { return Answer(this, host); }
  Task<Result<resolver::IPs>> LookupIPv6(Context, std::string host) override { return Answer(this, host); }

 private:
  static Task<Result<resolver::IPs>> Answer(NotingResolver* self, std::string host) {
    self->lookups.emplace_back(host, self->asked->at);
    auto it = self->answers.find(host);
    if (it == self->answers.end()) co_return Fail(Error("lookup " + host + ": no such host"));
    co_return it->second;
  }
};

// Labels shared by rules and hosts, so suffixes overlap, texts repeat and
// keywords land inside labels and across dots.
const std::vector<std::string> kLabels = {"a", "b", "ex", "com", "cdn", "Ex", ""};
const std::vector<std::string> kKeywords = {"ex", "c", "b.c", "om", "a.a"};
const std::vector<std::string> kPrefixes = {"10.0.0.0/8",    "10.1.0.0/16", "10.1.2.0/24",
                                            "10.1.2.3/32",   "0.0.0.0/0",   "::ffff:10.0.0.0/104",
                                            "2001:db8::/32", "10.1.2.0/23"};
const std::vector<std::string> kAddrs = {"10.1.2.3", "10.1.3.9",        "10.2.0.1",
                                         "11.0.0.1", "::ffff:10.1.2.3", "2001:db8::5"};
// Outbounds: plain ones, one that hands the flow on (Pass, through a
// group), one without UDP; "gone" is not in the table.
const std::vector<std::string> kTargets = {"P", "Q", "via-pass", "no-udp", "REJECT", "gone"};

std::string Name(std::mt19937& rng, int max_labels) {
  std::string s;
  for (int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_labels)); n > 0; --n) {
    if (!s.empty()) s += '.';
    s += kLabels[rng() % kLabels.size()];
  }
  if (rng() % 8 == 0) s += '.';
  return s.empty() ? "." : s;
}

// A rule line: mostly host and address rules (so runs form), now and then
// one of the kinds the walk always asks. Keyword-heavy lists make most
// lines keywords cut from names, so that many overlap in one host.
std::string Line(std::mt19937& rng, bool keyword_heavy) {
  const std::string target = "," + kTargets[rng() % kTargets.size()];
  if (keyword_heavy && rng() % 4 != 0) {
    const std::string name = Name(rng, 3);
    const size_t at = rng() % name.size();
    return "DOMAIN-KEYWORD," + name.substr(at, 1 + rng() % (name.size() - at)) + target;
  }
  switch (rng() % 20) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      return "DOMAIN-SUFFIX," + Name(rng, 3) + target;
    case 6:
    case 7:
    case 8:
      return "DOMAIN," + Name(rng, 3) + target;
    case 9:
    case 10:
      return "DOMAIN-KEYWORD," + kKeywords[rng() % kKeywords.size()] + target;
    case 11:
    case 12:
    case 13:
    case 14: {
      static const char* kOptions[] = {"", ",no-resolve"};
      return "IP-CIDR," + kPrefixes[rng() % kPrefixes.size()] + target + kOptions[rng() % 2];
    }
    case 15:
      return "SRC-IP-CIDR," + kPrefixes[rng() % kPrefixes.size()] + target;
    case 16:
      return "NETWORK,udp" + target;
    case 17:
      return "DST-PORT,443" + target;
    case 18:
      return "DOMAIN-WILDCARD,*.ex.*" + target;
    default:
      return "AND,((DOMAIN-SUFFIX,com),(IP-CIDR,10.0.0.0/8))" + target;
  }
}

netip::Addr Addr(std::mt19937& rng) { return IP(kAddrs[rng() % kAddrs.size()]); }

MetadataPtr RandomFlow(std::mt19937& rng) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = rng() % 3 == 0 ? NetWork::UDP : NetWork::TCP;
  m->Type = constant::Type::SOCKS5;
  m->Host = rng() % 10 == 0 ? "" : Name(rng, 4);
  if (m->Host.empty() || rng() % 4 == 0) m->DstIP = Addr(rng);
  m->DstPort = rng() % 2 == 0 ? 443 : 80;
  m->SrcIP = Addr(rng);
  m->SrcPort = 40000;
  return m;
}

// One side: a tunnel, its wrappers in list order, what it asked last and
// the lookups it made.
struct Side {
  statistic::Manager manager;
  TunnelPtr tunnel = std::make_shared<Tunnel>(&manager);
  std::vector<std::shared_ptr<rules::wrapper::RuleWrapper>> wrappers;
  RuleList list;
  Asked asked;
  std::shared_ptr<NotingResolver> dns = std::make_shared<NotingResolver>();
};

struct Seen {
  std::string proxy;
  std::string rule;  // the chosen rule's position, "-" for none
  std::string dst;
  std::vector<std::string> lines;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << s.proxy << " at " << s.rule << " dst " << s.dst << " log:";
  for (const auto& l : s.lines) os << " [" << l << "]";
  return os;
}

// Random lists walked both ways for random flows: the same outbound, the
// same rule, the same lookups made while the same rule was being asked, the
// same log lines, and the same hit counts on every wrapper.
TEST(IndexedWalk, ChoosesWhatThePlainWalkChooses) {
  LogTap::Get();
  async::Runtime rt{1};
  std::mt19937 rng(20261219u);
  // The last rounds keyword-heavy.
  for (int round = 0; round < 15; ++round) {
    Side indexed, plain;
    const int rules = round < 4 ? 30 : 300;
    for (int i = 0; i < rules; ++i) {
      const std::string line = Line(rng, round >= 12);
      auto parsed = rules::ParseRuleLine(line);
      ASSERT_TRUE(parsed) << line << ": " << parsed.error().Text();
      const bool off = rng() % 20 == 0;
      for (Side* s : {&indexed, &plain}) {
        auto w = rules::wrapper::NewRuleWrapper(*parsed);
        w->SetDisabled(off);
        s->wrappers.push_back(w);
        RulePtr noted = std::make_shared<Noted>(w, s->list.size(), &s->asked);
        s->list.push_back(s == &plain ? std::make_shared<Opaque>(noted) : noted);
      }
    }
    for (Side* s : {&indexed, &plain}) {
      s->list.push_back(MatchAll("Q"));
      s->tunnel->UpdateRulesBlocking(s->list, {});
      auto pass = pipeline::NewPass();
      s->tunnel->UpdateProxiesBlocking(
          Table({pipeline::NewDirect(), pipeline::NewReject(), pass,
                 std::make_shared<Group>("via-pass", pass), std::make_shared<zarvo::testing::StubProxy>("P"),
                 std::make_shared<zarvo::testing::StubProxy>("Q"), std::make_shared<NoUDP>("no-udp")}));
      s->dns->asked = &s->asked;
    }
    // Some names resolve (to addresses the prefixes hold or not), the
    // others fail.
    for (int i = 0; i < 40; ++i) {
      std::string host = Name(rng, 4);
      resolver::IPs ips{Addr(rng)};
      indexed.dns->answers[host] = plain.dns->answers[host] = ips;
    }
    auto choose = [&](Side& s, const MetadataPtr& m) {
      EngineResolverScope scope(s.dns);
      const size_t from = LogTap::Get().Mark();
      auto r = Await(rt.ExecutorAt(0), s.tunnel->ResolveMetadata(m));
      Seen seen;
      if (r) {
        seen.proxy = r->proxy ? r->proxy->Name() : "<none>";
        seen.rule = "-";
        for (size_t i = 0; i < s.list.size(); ++i)
          if (r->rule == s.list[i]) seen.rule = std::to_string(i);
      } else {
        seen.proxy = "error: " + r.error().Text();
      }
      seen.dst = m->DstIP.ToString();
      for (auto& l : LogTap::Get().Lines(from, ""))
        if (!l.starts_with("log tap mark")) seen.lines.push_back(std::move(l));
      return seen;
    };
    for (int f = 0; f < 150; ++f) {
      const MetadataPtr flow = RandomFlow(rng);
      const auto a = std::make_shared<Metadata>(*flow), b = std::make_shared<Metadata>(*flow);
      const Seen want = choose(plain, b);
      const Seen got = choose(indexed, a);
      ASSERT_EQ(got, want) << "round " << round << " flow " << f << " host '" << flow->Host << "' "
                           << constant::String(flow->NetWork) << " dst " << flow->DstIP.ToString() << " src "
                           << flow->SrcIP.ToString();
      ASSERT_EQ(indexed.dns->lookups, plain.dns->lookups) << "round " << round << " flow " << f;
    }
    // (Keyword-heavy lists mostly end before an address rule asks.)
    if (round < 12) {
      EXPECT_FALSE(plain.dns->lookups.empty());
    }
    for (size_t i = 0; i < plain.wrappers.size(); ++i)
      ASSERT_EQ(indexed.wrappers[i]->HitCount(), plain.wrappers[i]->HitCount())
          << "round " << round << " rule " << i;
  }
}

}  // namespace
}  // namespace zarvo::tunnel::testing
