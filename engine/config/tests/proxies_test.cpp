// Proxies, providers and groups of the document: built-ins, GLOBAL and the
// "default" provider, group ordering and loops, dialer-proxy chains.
#include <gtest/gtest.h>

#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/value/yaml.h"
#include "engine/config/config.h"

namespace zarvo::config {
namespace {

// Text that is not a YAML sequence is recorded as a failure and gives an empty list, so the caller
// carries on without touching a failed result.
value::Sequence Seq(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v && v->IsSequence()) << yaml;
  return v && v->IsSequence() ? v->AsSequence() : value::Sequence{};
}
// The same contract as Seq, for a mapping.
value::Mapping Map(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v && v->IsMapping()) << yaml;
  return v && v->IsMapping() ? v->AsMapping() : value::Mapping{};
}

// Keeps the order of the list, because most comparisons here are about order.
std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}
// Yields the names in the map's own iteration order, which the first test expects to be
// alphabetical.
std::vector<std::string> Keys(const ProxyMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}
// Reads the raw YAML groups, so the result shows the order after an in-place sort without building
// any group.
std::vector<std::string> GroupNames(const value::Sequence& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g["name"].AsString());
  return out;
}
// Returns an empty string on success, so in the tables below an empty expectation means that the
// document must be accepted.
std::string ProxiesErrorOf(const RawConfig& cfg) {
  auto r = parseProxies(cfg);
  return r ? "" : r.error().Text();
}

// Starts from a plain RawConfig with no proxies, groups or providers, so what comes back is what
// parseProxies adds by itself.
TEST(ParseProxies, EmptyDocumentHasBuiltinsDefaultProviderAndGlobal) {
  RawConfig cfg;
  auto r = parseProxies(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Keys(r->proxies), (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE",
                                                        "REJECT", "REJECT-DROP"}));
  using constant::AdapterType;
  EXPECT_EQ(r->proxies.at("REJECT-DROP")->Type(), AdapterType::RejectDrop);
  EXPECT_EQ(r->proxies.at("PASS")->Type(), AdapterType::Pass);
  EXPECT_EQ(r->proxies.at("PASS-RULE")->Type(), AdapterType::PassRule);
  EXPECT_EQ(r->proxies.at("COMPATIBLE")->Type(), AdapterType::Compatible);
  EXPECT_EQ(r->proxies.at("GLOBAL")->Type(), AdapterType::Selector);
  ASSERT_EQ(r->providers.size(), 1u);
  const auto& def = r->providers.at("default");
  EXPECT_EQ(def->VehicleType(), constant::provider::VehicleType::Compatible);
  // Only two of the seven built-ins are offered as choices. The others stay reachable by name in
  // the proxy map but are not members of the provider, nor of GLOBAL.
  EXPECT_EQ(Names(def->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT"}));
  // The map holds proxies that wrap an adapter, so the group interface is reached through
  // Adapter(). The cast gives null when the adapter is not a group, hence the ASSERT before it is
  // used.
  auto* global = dynamic_cast<outboundgroup::ProxyGroup*>(r->proxies.at("GLOBAL")->Adapter().get());
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(Names(global->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(global->Providers().size(), 1u);
}

TEST(ParseProxies, GlobalMembersKeepDocumentOrderAndLeavePassOut) {
  RawConfig cfg;
  // zeta stands before alpha on purpose of the check: a result sorted by name would swap them and
  // fail.
  cfg.Proxy = Seq(R"(
- {name: zeta, type: direct}
- {name: alpha, type: reject}
)");
  // "outer" names "inner" and comes first: it is built second, but GLOBAL
  // lists the groups as the document does.
  cfg.ProxyGroup = Seq(R"(
- {name: outer, type: select, proxies: [inner, PASS]}
- {name: inner, type: select, proxies: [zeta, alpha]}
)");
  auto r = parseProxies(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  // The expected order is DIRECT and REJECT, then the document's proxies, then its groups. PASS is
  // missing although "outer" names it.
  const std::vector<std::string> members{"DIRECT", "REJECT", "zeta", "alpha", "outer", "inner"};
  EXPECT_EQ(Names(r->providers.at("default")->Proxies()), members);
  auto* global = dynamic_cast<outboundgroup::ProxyGroup*>(r->proxies.at("GLOBAL")->Adapter().get());
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(Names(global->Proxies()), members);
  auto* outer = dynamic_cast<outboundgroup::ProxyGroup*>(r->proxies.at("outer")->Adapter().get());
  ASSERT_NE(outer, nullptr);
  // A group's own list is kept as written, so PASS can be chosen there even though GLOBAL leaves
  // it out.
  EXPECT_EQ(Names(outer->Proxies()), (std::vector<std::string>{"inner", "PASS"}));
}

// A group called GLOBAL takes the place of the generated one and keeps only the members it lists,
// here REJECT alone.
TEST(ParseProxies, DocumentGlobalReplacesTheBuiltIn) {
  RawConfig cfg;
  cfg.ProxyGroup = Seq("- {name: GLOBAL, type: select, proxies: [REJECT]}\n");
  auto r = parseProxies(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  auto* global = dynamic_cast<outboundgroup::ProxyGroup*>(r->proxies.at("GLOBAL")->Adapter().get());
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(Names(global->Proxies()), (std::vector<std::string>{"REJECT"}));
  // The default provider lists GLOBAL once, as the document's group.
  EXPECT_EQ(Names(r->providers.at("default")->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT", "GLOBAL"}));
}

TEST(ParseProxies, ProvidersSortedForGroupsAndDefaultReserved) {
  RawConfig cfg;
  // The document lists zz before aa, while the group below must see aa first, so document order
  // can't pass for sorted order.
  cfg.ProxyProvider = Map(R"(
zz: {type: inline, payload: [{name: z1, type: direct}]}
aa: {type: inline, payload: [{name: a1, type: direct}]}
)");
  cfg.ProxyGroup = Seq("- {name: all, type: select, include-all-providers: true}\n");
  auto r = parseProxies(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  auto* all = dynamic_cast<outboundgroup::ProxyGroup*>(r->proxies.at("all")->Adapter().get());
  ASSERT_NE(all, nullptr);
  std::vector<std::string> used;
  for (const auto& p : all->Providers()) used.push_back(p->Name());
  EXPECT_EQ(used, (std::vector<std::string>{"aa", "zz"}));

  // The reserved name fails whatever else is there.
  cfg.ProxyProvider = Map(R"(
default: {type: inline, payload: []}
other: {type: nonsense}
)");
  // The second provider is broken too, yet the error is about the reserved name, so that check
  // doesn't depend on the other entries being valid.
  EXPECT_EQ(ProxiesErrorOf(cfg), "can not defined a provider called `default`");
  cfg.ProxyProvider = Map("bad: {type: nonsense}\n");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message comes from the provider parser and is left open.
  EXPECT_EQ(ProxiesErrorOf(cfg).rfind("parse proxy provider bad error: ", 0), 0u) << ProxiesErrorOf(cfg);
}

// Positions in the messages count from 0, so "proxy 1" is the second entry. Two notations are in
// use: "proxy group 1" is a place in the document, while "proxy group[0]" is a place after
// sorting.
TEST(ParseProxies, ErrorsNameDocumentAndSortedPositions) {
  struct Case {
    const char* proxies;
    const char* groups;
    std::string want;  // a prefix of the error
  };
  const Case cases[] = {
      {"- {name: DIRECT, type: direct}", "[]", "proxy DIRECT is the duplicate name"},
      {"- {name: a, type: direct}\n- {name: b, type: not-built-yet}", "[]",
       "proxy 1: unsupport proxy type: not-built-yet"},
      {"- {name: a, type: direct}\n- just-text", "[]", "proxy 1: "},
      {"[]", "- {name: g, type: select, proxies: [DIRECT]}\n- {type: select}", "proxy group 1: missing name"},
      // "first" lists "second": sorted, the broken "second" is position 0.
      {"[]", "- {name: first, type: select, proxies: [second]}\n- {name: second, type: nonsense, proxies: [DIRECT]}",
       "proxy group[0]: "},
      {"- {name: a, type: direct}", "- {name: a, type: select, proxies: [DIRECT]}", "proxy group a: the duplicate name"},
      {"[]", "- {name: g, type: select, proxies: [DIRECT]}\n- {name: g, type: select, proxies: [REJECT]}",
       "ProxyGroup g: duplicate group name"},
      {"[]", "- {name: g, type: select, proxies: [DIRECT], interval: {a: 1}}", "ProxyGroup g: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxies) + " / " + c.groups);
    RawConfig cfg;
    cfg.Proxy = Seq(c.proxies);
    cfg.ProxyGroup = Seq(c.groups);
    const std::string err = ProxiesErrorOf(cfg);
    // Compares only as many characters as the expected prefix has. A document that is wrongly
    // accepted gives an empty string, which matches none of the prefixes, so it fails as well.
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << err;
  }
}

// Groups are built in list order, so each must come after the groups it names. The input has top,
// mid and leaf in exactly the wrong order, and members that are not groups, such as DIRECT and
// not-a-group, must not disturb the sort.
TEST(ProxyGroupsDagSort, MembersComeFirst) {
  auto groups = Seq(R"(
- {name: top, type: select, proxies: [mid, DIRECT]}
- {name: mid, type: select, proxies: [leaf, not-a-group]}
- {name: leaf, type: select, proxies: [DIRECT]}
- {name: lone, type: select, proxies: [REJECT]}
)");
  ASSERT_TRUE(proxyGroupsDagSort(groups));
  auto names = GroupNames(groups);
  ASSERT_EQ(names.size(), 4u);
  // A name that is not found gives the list's size, 4, which is what the check on "lone" rules
  // out. That group has no ties to the others, so its place is free but it may not be lost.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("leaf"), pos("mid"));
  EXPECT_LT(pos("mid"), pos("top"));
  EXPECT_NE(pos("lone"), 4);
}

// The names in the message are sorted: in the last case "link" comes third in the document but
// last in the error. A group that lists itself counts as a loop of one.
TEST(ProxyGroupsDagSort, LoopNamesOnlyNodesOnOrBetweenLoops) {
  struct Case {
    const char* groups;
    const char* want;
  };
  const Case cases[] = {
      // C uses the loop, D hangs below it: neither is named.
      {R"(
- {name: C, type: select, proxies: [A]}
- {name: A, type: select, proxies: [B, D]}
- {name: B, type: select, proxies: [A]}
- {name: D, type: select, proxies: [DIRECT]}
)",
       "[A B]"},
      {"- {name: self, type: select, proxies: [self]}", "[self]"},
      // Two loops joined by a path: the link is between loops, so it is named.
      {R"(
- {name: a1, type: select, proxies: [a2, link]}
- {name: a2, type: select, proxies: [a1]}
- {name: link, type: select, proxies: [b1]}
- {name: b1, type: select, proxies: [b2]}
- {name: b2, type: select, proxies: [b1]}
)",
       "[a1 a2 b1 b2 link]"},
  };
  for (const auto& c : cases) {
    auto groups = Seq(c.groups);
    auto r = proxyGroupsDagSort(groups);
    ASSERT_FALSE(r) << c.groups;
    // The whole text is compared, so a group named without being part of the problem fails the
    // test just as a missing one does.
    EXPECT_EQ(r.error().Text(),
              std::string("loop is detected in ProxyGroup, please check following ProxyGroups: ") + c.want);
  }
}

// Follows dialer-proxy from proxy to proxy. P to Q to R ends and passes, P to Q to P comes back to
// its start and is reported under P, and a name that exists nowhere is an error of its own.
TEST(ValidateDialerProxies, ChainsAndCycles) {
  struct Case {
    const char* proxies;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {R"(
- {name: P, type: direct, dialer-proxy: Q}
- {name: Q, type: direct, dialer-proxy: R}
- {name: R, type: direct}
)",
       ""},
      {R"(
- {name: P, type: direct, dialer-proxy: Q}
- {name: Q, type: direct, dialer-proxy: P}
)",
       "proxy [P] has circular dialer-proxy dependency"},
      {"- {name: P, type: direct, dialer-proxy: P}", "proxy [P] has circular dialer-proxy dependency"},
      {"- {name: P, type: direct, dialer-proxy: gone}", "proxy [P] dialer-proxy [gone] not found"},
      // A proxy may dial through a group.
      {"- {name: P, type: direct, dialer-proxy: GLOBAL}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxies);
    RawConfig cfg;
    cfg.Proxy = Seq(c.proxies);
    // An exact match, unlike the prefix test for the other errors.
    EXPECT_EQ(ProxiesErrorOf(cfg), c.want);
  }
}

}  // namespace
}  // namespace zarvo::config
