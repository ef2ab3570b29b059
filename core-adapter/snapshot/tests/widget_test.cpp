// The widget's names over a parsed document: groups followed down their
// current members in each route mode, the final rule's target, built-ins.
#include <gtest/gtest.h>

#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/snapshot/widget.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::snapshot {
namespace {

// Checks which node names the widget shows for a chosen group and route mode, and how its reply is
// written. The fixture parses this document, builds the proxy index and points GLOBAL at n1; Take
// then asks for a snapshot of a running engine with fixed rates. The first test follows groups to
// their leaf directly, the second combines that walk with modes and rules, and the third compares
// whole replies. The second test switches the first rule on and off, so that the final target
// moves from other to the built-in DIRECT.
constexpr const char* kWidgetDocument = R"(
proxies:
  - {name: n1, type: direct}
  - {name: n2, type: direct}
proxy-groups:
  - {name: ut, type: url-test, proxies: [n1], url: "http://127.0.0.1:9/"}
  - {name: main, type: select, proxies: [ut, n2, DIRECT]}
  - {name: lb, type: load-balance, proxies: [n1, n2]}
  - {name: via-lb, type: select, proxies: [lb, n1]}
  - {name: other, type: select, proxies: [n2, n1]}
rules:
  - MATCH,other
  - MATCH,DIRECT
)";

struct WidgetFixture : ::testing::Test {
  void SetUp() override {
    auto parsed = config::Parse(kWidgetDocument);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    cfg = *parsed;
    all = runtime::ProxyIndex(cfg->Proxies, cfg->Providers).Members();
    // The engine's GLOBAL points at n1.
    auto global = all->at("GLOBAL")->Adapter();
    auto* selectable = dynamic_cast<outboundgroup::SelectAble*>(global.get());
    ASSERT_TRUE(selectable);
    // GLOBAL starts out at DIRECT, so without this the global rows could not be told apart from
    // the direct ones.
    selectable->ForceSet("n1");
  }
  WidgetSnapshot Take(std::string_view group, std::string mode) {
    WidgetInputs in;
    in.up = 3;
    in.down = 4;
    in.table = all.get();
    // Worked out when called, not when set, so it reflects which rules are switched off at that
    // moment.
    in.ruleTarget = [this] { return widgetRuleTarget(cfg->Rules); };
    return widgetSnapshot(group, true, std::move(mode), in);
  }
  std::shared_ptr<config::Config> cfg;
  runtime::ProxyMembersPtr all;
};

TEST_F(WidgetFixture, LeafWalk) {
  const runtime::ProxyTable& t = *all;
  EXPECT_EQ(widgetSelectedNode(t, "main"), "n1");  // select -> url-test -> node
  EXPECT_EQ(widgetSelectedNode(t, "n2"), "n2");
  EXPECT_EQ(widgetSelectedNode(t, "DIRECT"), "DIRECT");
  // A load-balance group has no current member to follow, so the walk ends with no name; via-lb
  // ends the same way because its current member is lb.
  EXPECT_EQ(widgetSelectedNode(t, "lb"), "");
  EXPECT_EQ(widgetSelectedNode(t, "via-lb"), "");
  EXPECT_EQ(widgetSelectedNode(t, "nope"), "");
  EXPECT_EQ(widgetSelectedNode(t, ""), "");
}

TEST_F(WidgetFixture, NamesPerModeAndGroup) {
  // node is where traffic goes in that mode, selected the leaf of the chosen group. In global mode
  // with other chosen, node is n1 through GLOBAL, while selected is n2, the first member of other.
  // A name that is no group, such as n1 or nope, falls back to the final rule's target.
  const struct {
    std::string group, mode;
    bool firstMatchOff;
    std::string node, selected;
  } cases[] = {
      {"main", "rule", false, "n1", "n1"},
      {"other", "global", false, "n1", "n2"},  // node from GLOBAL
      {"other", "direct", false, "DIRECT", "n2"},
      {"", "rule", false, "n2", "n2"},  // both from the final rule's target
      {"n1", "rule", false, "n2", "n2"},
      {"nope", "rule", false, "n2", "n2"},
      {"GLOBAL", "rule", false, "n2", "n1"},  // the built-in GLOBAL is shown, never routed
      {"via-lb", "rule", false, "", ""},
      {"", "rule", true, "DIRECT", ""},  // the switched-off MATCH is passed over; DIRECT is built in
      {"main", "rule", true, "n1", "n1"},
      {"", "global", true, "n1", ""},
  };
  auto* first = dynamic_cast<constant::RuleWrapper*>(cfg->Rules[0].get());
  ASSERT_TRUE(first);
  for (const auto& c : cases) {
    // Set for every row, because the rule belongs to the fixture's config and would otherwise keep
    // the state of the row before.
    first->SetDisabled(c.firstMatchOff);
    WidgetSnapshot w = Take(c.group, c.mode);
    EXPECT_EQ(w.node, c.node) << c.group << " " << c.mode << " " << c.firstMatchOff;
    EXPECT_EQ(w.selected_node, c.selected) << c.group << " " << c.mode << " " << c.firstMatchOff;
    EXPECT_TRUE(w.running);
    EXPECT_EQ(w.up, 3);
  }
}

TEST_F(WidgetFixture, RepliesInKeyOrderWithEmptyNamesLeftOut) {
  EXPECT_EQ(WidgetSnapshotJSON(Take("main", "rule")),
            R"({"running":true,"up":3,"down":4,"mode":"rule","node":"n1","selectedNode":"n1"})");
  EXPECT_EQ(WidgetSnapshotJSON(Take("via-lb", "rule")), R"({"running":true,"up":3,"down":4,"mode":"rule"})");
  // Stopped: no rates and no names, whatever the inputs say.
  WidgetInputs in;
  in.up = 9;
  in.table = all.get();
  EXPECT_EQ(WidgetSnapshotJSON(widgetSnapshot("main", false, "global", in)),
            R"({"running":false,"up":0,"down":0,"mode":"global"})");
  // With no rules there is no final target, and the answer is an empty name.
  EXPECT_EQ(widgetRuleTarget({}), "");
}

}  // namespace
}  // namespace zarvo::coreadapter::snapshot
