#include "engine/rules/logic/logic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/rules/common/base.h"
#include "engine/rules/parser.h"

namespace zarvo::rules::logic {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using Kind = constant::RuleType;

Result<RulePtr> Line(std::string_view line, const SubRuleTable* table = nullptr) {
  return ParseRuleLine(line, table);
}

RulePtr MustLine(std::string_view line, const SubRuleTable* table = nullptr) {
  auto r = Line(line, table);
  EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

Metadata Flow(std::string host, uint16_t port = 443, constant::NetWork net = constant::NetWork::TCP) {
  Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  m.NetWork = net;
  return m;
}

TEST(LogicPayload, Grouping) {
  struct Case {
    std::string_view line;
    size_t rules;           // when it parses
    std::string_view error;  // else
  };
  const Case cases[] = {
      {"OR,((DOMAIN,a.test),(DOMAIN,b.test)),P", 2, ""},
      // no pair spans the whole text: both outer groups count
      {"OR,(DOMAIN,a.test)(DOMAIN,b.test),P", 2, ""},
      // text between groups is ignored
      {"AND,((DOMAIN,a.test) junk (DOMAIN,b.test)x),P", 2, ""},
      {"AND,(),P", 0, ""},
      {"OR,(),P", 0, ""},
      // balanced parentheses inside a pattern stay with their group
      {"AND,((DOMAIN-REGEX,^(a|b)\\.test$),(NETWORK,TCP)),P", 2, ""},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,TCP)),P", 2, ""},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve)),P", 1, ""},
      {"SUB-RULE,(NETWORK,TCP),set", 1, ""},
      {"OR,DOMAIN,a.test,P", 0, "payload format error"},
      {"OR,(DOMAIN,a.test,P", 0, "payload format error"},
      {"OR,((DOMAIN,a.test),P", 0, "format error is missing )"},
      {"OR,(DOMAIN,a.test)),P", 0, "missing '('"},
      // an unbalanced parenthesis inside a pattern breaks the grouping
      {"AND,((DOMAIN-REGEX,^(a$),(NETWORK,TCP)),P", 0, "format error is missing )"},
      {"AND,(()),P", 0, "[] format is error"},
      {"AND,((,DOMAIN,a)),P", 0, "[,DOMAIN,a] format is error"},
      {"AND,((MATCH,x)),P", 0, "unsupported rule type [MATCH] on logic rule"},
      {"AND,((match)),P", 0, "unsupported rule type [MATCH] on logic rule"},
      {"OR,((SUB-RULE,(NETWORK,TCP))),P", 0, "unsupported rule type [SUB-RULE] on logic rule"},
      // inner errors pass through unchanged
      {"AND,((FOO,x)),P", 0, "unsupported rule type: FOO"},
      {"AND,((DOMAIN,a),(DST-PORT,*)),P", 0, "payloadRule error"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),P", 0, "not rule must contain one rule"},
      {"NOT,(),P", 0, "not rule must contain one rule"},
      {"SUB-RULE,(NETWORK,TCP)(DOMAIN,a),set", 0, "Sub-Rule rule must contain one rule"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.line;
      EXPECT_EQ(r.error().Text(), c.error) << c.line;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().Text();
    auto* logic = dynamic_cast<const Logic*>(r->get());
    ASSERT_NE(logic, nullptr) << c.line;
    EXPECT_EQ(logic->Rules().size(), c.rules) << c.line;
  }
}

TEST(LogicPayload, NormalisedText) {
  struct Case {
    std::string_view line, payload;
  };
  const Case cases[] = {
      {"AND,((DOMAIN,Shop.test),(NETWORK,TCP)),PROXY", "((Domain,shop.test) && (Network,tcp))"},
      {"OR,((DOMAIN,a.test),(DST-PORT,443)),P", "((Domain,a.test) || (DstPort,443))"},
      {"NOT,((DST-PORT,443)),P", "(!(DstPort,443))"},
      {"AND,(),P", "()"},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NOT,((NETWORK,UDP)))),P",
       "((OR,((Domain,a.test) || (Domain,b.test))) && (NOT,(!(Network,udp))))"},
      {"AND,((IP-CIDR,10.0.0.0/8,src)),P", "((SrcIPCIDR,10.0.0.0/8))"},
      {"SUB-RULE,(NETWORK,tcp),set", "(NETWORK,tcp)"},
  };
  for (const auto& c : cases) {
    RulePtr r = MustLine(c.line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Payload(), c.payload) << c.line;
    EXPECT_EQ(r->Payload(), c.payload) << c.line;  // and again
  }
}

// The text is computed once, by whichever caller comes first; callers at
// the same moment all get the finished text.
TEST(LogicPayload, NormalisedOnceUnderConcurrentCalls) {
  for (int round = 0; round < 20; ++round) {
    RulePtr r = MustLine("AND,((DOMAIN,a.test),(OR,((NETWORK,TCP),(DST-PORT,80)))),P");
    ASSERT_TRUE(r);
    std::atomic<int> ready{0};
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(seen.size())) std::this_thread::yield();
        seen[t] = r->Payload();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "((Domain,a.test) && (OR,((Network,tcp) || (DstPort,80))))");
  }
}

TEST(LogicMatch, AndOrNot) {
  struct Case {
    std::string_view line;
    Metadata flow;
    bool match;
  };
  const std::string_view nested = "AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NOT,((DST-PORT,25)))),P";
  const Case cases[] = {
      {"AND,((DOMAIN,a.test),(DST-PORT,443)),P", Flow("a.test", 443), true},
      {"AND,((DOMAIN,a.test),(DST-PORT,443)),P", Flow("a.test", 80), false},
      {"AND,((DOMAIN,a.test),(DST-PORT,443)),P", Flow("b.test", 443), false},
      {"AND,(),P", Flow(""), true},
      {"OR,((DOMAIN,a.test),(DST-PORT,443)),P", Flow("b.test", 443), true},
      {"OR,((DOMAIN,a.test),(DST-PORT,443)),P", Flow("b.test", 80), false},
      {"OR,(),P", Flow("a.test"), false},
      {"NOT,((DST-PORT,443)),P", Flow("a.test", 80), true},
      {"NOT,((DST-PORT,443)),P", Flow("a.test", 443), false},
      {nested, Flow("b.test", 443), true},
      {nested, Flow("b.test", 25), false},
      {nested, Flow("c.test", 443), false},
  };
  for (const auto& c : cases) {
    RulePtr r = MustLine(c.line);
    ASSERT_TRUE(r);
    Metadata m = c.flow;
    auto a = r->Match(m, RuleMatchHelper{});
    EXPECT_EQ(a.matched, c.match) << c.line << " on " << c.flow.Host << ":" << c.flow.DstPort;
    EXPECT_EQ(a.adapter, c.match ? "P" : "") << c.line;
  }
}

// Inner rules ask for lookups themselves, so AND and OR stop before the
// lookups of rules they never reach.
TEST(LogicMatch, ShortCircuitSavesLookups) {
  struct Case {
    std::string_view line;
    std::string host;
    int resolves, lookups;
  };
  const Case cases[] = {
      {"AND,((DOMAIN,a.test),(IP-CIDR,10.0.0.0/8)),P", "b.test", 0, 0},
      {"AND,((DOMAIN,a.test),(IP-CIDR,10.0.0.0/8)),P", "a.test", 1, 0},
      {"OR,((DOMAIN,a.test),(PROCESS-NAME,curl)),P", "a.test", 0, 0},
      {"OR,((DOMAIN,a.test),(PROCESS-NAME,curl)),P", "b.test", 0, 1},
      {"NOT,((IP-CIDR,10.0.0.0/8,no-resolve)),P", "b.test", 0, 0},
  };
  for (const auto& c : cases) {
    RulePtr r = MustLine(c.line);
    ASSERT_TRUE(r);
    Metadata m = Flow(c.host);
    int resolves = 0, lookups = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&] { ++resolves; };
    h.FindProcess = [&] { ++lookups; };
    r->Match(m, h);
    EXPECT_EQ(resolves, c.resolves) << c.line << " " << c.host;
    EXPECT_EQ(lookups, c.lookups) << c.line << " " << c.host;
  }
}

// Sets are filled after the table exists, as a configuration does: rules
// refer to the table, which outlives them.
struct Sets {
  SubRuleTable table;
  void Add(const std::string& name, std::initializer_list<std::string_view> lines) {
    auto& list = table[name];
    for (auto l : lines) list.push_back(MustLine(l, &table));
  }
  constant::RuleMatch Top(std::string_view line, Metadata m, RuleMatchHelper h = {}) {
    RulePtr r = MustLine(line, &table);
    return r ? r->Match(m, h) : constant::RuleMatch{};
  }
};

TEST(SubRules, FirstUsableMatchOfTheSet) {
  Sets s;
  s.Add("web", {"DOMAIN,skip.test,PASS-RULE", "DOMAIN,group.test,G", "DOMAIN-SUFFIX,test,WEB", "MATCH,REST"});
  s.Add("udp", {"DST-PORT,53,DNS"});
  struct Case {
    std::string_view line;
    Metadata flow;
    bool match;
    std::string_view adapter;
  };
  const Case cases[] = {
      {"SUB-RULE,(NETWORK,TCP),web", Flow("a.test"), true, "WEB"},
      {"SUB-RULE,(NETWORK,TCP),web", Flow("a.other"), true, "REST"},
      // a PASS-RULE target is passed over and the next rule decides
      {"SUB-RULE,(NETWORK,TCP),web", Flow("skip.test"), true, "WEB"},
      // so is a target the helper names
      {"SUB-RULE,(NETWORK,TCP),web", Flow("group.test"), true, "WEB"},
      // condition not met: no match, the main list goes on
      {"SUB-RULE,(NETWORK,UDP),web", Flow("a.test"), false, ""},
      {"SUB-RULE,(NETWORK,TCP),udp", Flow("a.test", 443), false, ""},
      {"SUB-RULE,(NETWORK,TCP),missing", Flow("a.test"), false, ""},
  };
  for (const auto& c : cases) {
    RuleMatchHelper h;
    h.CheckPassRule = [](std::string_view a) { return a == "G"; };
    auto a = s.Top(c.line, c.flow, h);
    EXPECT_EQ(a.matched, c.match) << c.line << " " << c.flow.Host;
    EXPECT_EQ(a.adapter, c.adapter) << c.line << " " << c.flow.Host;
  }
  // Without CheckPassRule only the PASS-RULE target is passed over.
  EXPECT_EQ(s.Top("SUB-RULE,(NETWORK,TCP),web", Flow("group.test")).adapter, "G");
}

// A SUB-RULE entry whose condition holds answers with its set, even with
// no match: later rules of the outer set are not tried.
TEST(SubRules, NestedSetWithoutMatchEndsTheWalk) {
  Sets s;
  s.Add("outer", {"SUB-RULE,(NETWORK,TCP),inner", "MATCH,LATER"});
  s.Add("inner", {"DOMAIN,nothing.test,X"});
  auto tcp = s.Top("SUB-RULE,(DOMAIN-SUFFIX,test),outer", Flow("a.test"));
  EXPECT_FALSE(tcp.matched);
  auto udp = s.Top("SUB-RULE,(DOMAIN-SUFFIX,test),outer", Flow("a.test", 443, constant::NetWork::UDP));
  EXPECT_TRUE(udp.matched);
  EXPECT_EQ(udp.adapter, "LATER");
  auto hit = s.Top("SUB-RULE,(DOMAIN-SUFFIX,test),outer", Flow("nothing.test"));
  EXPECT_EQ(hit.adapter, "X");
}

// The configuration refuses circular sets, but a table made in code may
// hold them: the walk ends, with no match.
TEST(SubRules, CyclicTablesEnd) {
  Sets s;
  s.Add("a", {"SUB-RULE,(NETWORK,TCP),b"});
  s.Add("b", {"DOMAIN,x.test,PASS-RULE", "SUB-RULE,(DST-PORT,443),a"});
  s.Add("self", {"SUB-RULE,(NETWORK,TCP),self", "MATCH,NEVER"});
  EXPECT_FALSE(s.Top("SUB-RULE,(NETWORK,TCP),a", Flow("x.test")).matched);
  EXPECT_FALSE(s.Top("SUB-RULE,(NETWORK,TCP),self", Flow("x.test")).matched);
  // The same table answers normally where the cycle is not taken.
  EXPECT_FALSE(s.Top("SUB-RULE,(NETWORK,TCP),a", Flow("x.test", 80)).matched);

  // A long chain of sets is a loop, not a recursion.
  Sets chain;
  const int n = 20000;
  for (int i = 0; i < n; ++i) chain.Add("s" + std::to_string(i), {});
  for (int i = 0; i + 1 < n; ++i) {
    chain.table["s" + std::to_string(i)].push_back(
        MustLine("SUB-RULE,(NETWORK,TCP),s" + std::to_string(i + 1), &chain.table));
  }
  chain.table["s" + std::to_string(n - 1)].push_back(MustLine("MATCH,END", &chain.table));
  EXPECT_EQ(chain.Top("SUB-RULE,(NETWORK,TCP),s0", Flow("a.test")).adapter, "END");
  // Closing the chain into a ring ends too.
  chain.table["s" + std::to_string(n - 1)].insert(chain.table["s" + std::to_string(n - 1)].begin(),
                                                   MustLine("SUB-RULE,(NETWORK,TCP),s0", &chain.table));
  EXPECT_FALSE(chain.Top("SUB-RULE,(NETWORK,TCP),s0", Flow("a.test")).matched);
}

// Line with `depth` logic rules nested inside each other.
std::string Nested(std::string_view kind, int depth) {
  std::string line = std::string(kind) + ",";
  std::string tail;
  for (int i = 1; i < depth; ++i) {
    line += "((" + std::string(kind) + ",";
    tail += "))";
  }
  line += "((DOMAIN,a.test))" + tail + ",P";
  return line;
}

TEST(LogicDepth, BoundedAt32Levels) {
  for (std::string_view kind : {"AND", "OR", "NOT"}) {
    auto ok = Line(Nested(kind, kMaxDepth));
    ASSERT_TRUE(ok.has_value()) << kind << ": " << ok.error().Text();
    Metadata m = Flow("a.test");
    // an even number of NOTs around a match is a match
    EXPECT_EQ((*ok)->Match(m, RuleMatchHelper{}).matched, kind != "NOT" || kMaxDepth % 2 == 0) << kind;
    EXPECT_FALSE((*ok)->Payload().empty());

    for (int depth : {kMaxDepth + 1, 10000}) {
      auto deep = Line(Nested(kind, depth));
      ASSERT_FALSE(deep.has_value()) << kind << " " << depth;
      EXPECT_TRUE(Is(deep.error(), ErrTooDeep()));
      EXPECT_EQ(deep.error().Text(), "logic rule nested deeper than 32 levels");
    }
    // The count is back at zero after a refusal.
    EXPECT_TRUE(Line(Nested(kind, kMaxDepth)).has_value());
  }
  // Plain parentheses are not levels: only logic rules count.
  std::string parens = "AND,((DOMAIN-REGEX," + std::string(200, '(') + "a" + std::string(200, ')') + ")),P";
  auto many = Line(parens);
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  Metadata m = Flow("xa");
  EXPECT_TRUE((*many)->Match(m, RuleMatchHelper{}).matched);
}

// Any rule-building function is bounded the same way, and sees only the
// inner groups' own text.
TEST(LogicDepth, BoundsCallersOwnParseFunctions) {
  std::vector<std::string> seen;
  ParseFunc parse = [&](std::string_view type, std::string_view payload, std::string_view, std::span<const std::string>,
                        const SubRuleTable*) -> Result<RulePtr> {
    seen.push_back(std::string(type) + "|" + std::string(payload));
    if (type == "AND") {
      auto r = NewAND(payload, "", parse);
      if (!r) return Fail(r.error());
      return RulePtr(*r);
    }
    return ParseRule(type, payload, "", {});
  };
  auto r = NewAND("((DOMAIN,a.test),(AND,((NETWORK,TCP))))", "P", parse);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"DOMAIN|a.test", "AND|((NETWORK,TCP))", "NETWORK|TCP"}));

  std::string payload;
  for (int i = 0; i < 40; ++i) payload += "((AND,";
  payload += "((DOMAIN,a))";
  for (int i = 0; i < 40; ++i) payload += "))";
  auto deep = NewAND(payload, "P", parse);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(Is(deep.error(), ErrTooDeep()));
}

// Rule-set lines can be long: a wide payload is grouped in one pass and
// every group parsed once.
TEST(LogicPayload, WideLines) {
  std::string line = "OR,(";
  const int n = 100000;
  for (int i = 0; i < n; ++i) line += (i ? ",(DOMAIN,h" : "(DOMAIN,h") + std::to_string(i) + ".test)";
  line += "),P";
  RulePtr r = MustLine(line);
  ASSERT_TRUE(r);
  EXPECT_EQ(dynamic_cast<const Logic*>(r.get())->Rules().size(), static_cast<size_t>(n));
  Metadata last = Flow("h" + std::to_string(n - 1) + ".test");
  EXPECT_TRUE(r->Match(last, RuleMatchHelper{}).matched);
}

// Inner rules' provider names, in order, whatever kind reports them.
TEST(LogicRule, ProviderNamesOfInnerRules) {
  class Provided final : public common::Base {
   public:
    explicit Provided(std::string name) : name_(std::move(name)) {}
    std::string Adapter() const override { return ""; }
    constant::RuleMatch Match(Metadata&, const RuleMatchHelper&) const override { return {true, ""}; }
    std::string Payload() const override { return name_; }
    std::vector<std::string> ProviderNames() const override { return {name_}; }
    constant::RuleType RuleType() const override { return Kind::RuleSet; }

   private:
    std::string name_;
  };
  ParseFunc parse = [&](std::string_view type, std::string_view payload, std::string_view target,
                        std::span<const std::string> params, const SubRuleTable* t) -> Result<RulePtr> {
    if (type == "SET") return RulePtr(std::make_shared<Provided>(std::string(payload)));
    if (type == "OR") {
      auto r = NewOR(payload, target, parse);
      if (!r) return Fail(r.error());
      return RulePtr(*r);
    }
    return ParseRule(type, payload, target, params, t);
  };
  auto r = NewAND("((SET,one),(DOMAIN,a),(OR,((SET,two),(SET,three))))", "P", parse);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->ProviderNames(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ((*r)->Payload(), "((RuleSet,one) && (Domain,a) && (OR,((RuleSet,two) || (RuleSet,three))))");
}

}  // namespace
}  // namespace zarvo::rules::logic
