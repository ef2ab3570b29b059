// Which refreshed documents count as a pure renaming of static nodes.
#include <gtest/gtest.h>

#include "core-adapter/runtime/static_names.h"
#include "engine/common/value/yaml.h"

namespace zarvo::coreadapter::runtime {
namespace {

// EXPECT does not end the test, so a document that fails to parse yields an empty mapping here
// instead of a dereference of nothing.
value::Mapping Doc(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v && v->IsMapping()) << yaml;
  return v && v->IsMapping() ? v->AsMapping() : value::Mapping{};
}

// n direct nodes named prefix0..prefix<n-1>, one select group over them,
// extra lines after.
std::string Nodes(int n, const std::string& prefix, const std::string& node_extra = "",
                  const std::string& extra = "") {
  // For n = 2 and prefix "node" this lists node0 and node1 and gives G the members [node0, node1].
  std::string doc = "proxies:\n", members;
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i);
    // node_extra lands inside the braces of every node, so it has to begin with a comma, as in ",
    // udp: true".
    doc += "  - {name: " + name + ", type: direct" + node_extra + "}\n";
    members += (members.empty() ? "" : ", ") + name;
  }
  // extra follows directly after the group list, so it may hold either further group entries or
  // new top-level sections.
  return doc + "proxy-groups:\n  - {name: G, type: select, proxies: [" + members + "]}\n" + extra;
}

TEST(StaticNames, PureRenamingOrNot) {
  const std::string rules = "rules:\n  - MATCH,G\n";
  struct Case {
    const char* what;
    std::string before, after;
    size_t renames;  // 0: not a pure renaming
  };
  // A single renamed node would pass by itself, so only the number of groups can turn this case
  // down.
  std::string many_groups_before = Nodes(1, "node"), many_groups_after = Nodes(1, "edon");
  // The same lines go into both documents, so the added groups are not a change themselves. With G
  // there are 129 groups.
  for (int g = 0; g < 128; ++g) {
    const std::string line = "  - {name: H" + std::to_string(g) + ", type: select, proxies: [DIRECT]}\n";
    many_groups_before += line;
    many_groups_after += line;
  }
  // The 32 and 33 cases mark the limit on renames from both sides. A dialer-proxy or a filled
  // proxy-providers section rules a renaming out even though neither mentions a renamed node,
  // while an empty proxy-providers section does not.
  const std::vector<Case> cases{
      {"a node fewer", Nodes(2, "node", "", rules), Nodes(1, "edon", "", rules), 0},
      {"two renames", Nodes(2, "node", "", rules), Nodes(2, "edon", "", rules), 2},
      {"32 renames", Nodes(32, "node", "", rules), Nodes(32, "edon", "", rules), 32},
      {"33 renames", Nodes(33, "node", "", rules), Nodes(33, "edon", "", rules), 0},
      {"dialer-proxy", Nodes(2, "node", ", dialer-proxy: DIRECT", rules),
       Nodes(2, "edon", ", dialer-proxy: DIRECT", rules), 0},
      {"providers", Nodes(2, "node", "", rules),
       Nodes(2, "edon", "", rules + "proxy-providers:\n  p: {type: file, path: ./p.yaml}\n"), 0},
      {"empty providers", Nodes(2, "node", "", rules + "proxy-providers: {}\n"),
       Nodes(2, "edon", "", rules + "proxy-providers: {}\n"), 2},
      {"a rule names an old node", Nodes(2, "node", "", "rules:\n  - DOMAIN,a.test,node1\n"),
       Nodes(2, "edon", "", "rules:\n  - DOMAIN,a.test,node1\n"), 0},
      {"another change", Nodes(2, "node", "", rules), Nodes(2, "edon", ", udp: true", rules), 0},
      {"nothing renamed", Nodes(2, "node", "", rules), Nodes(2, "node", "", rules), 0},
      {"128 groups besides G", many_groups_before, many_groups_after, 0},
  };
  for (const Case& c : cases) {
    // A missing plan counts as zero renames, which is how the table writes a refusal.
    auto plan = findPureRenaming(Doc(c.before), Doc(c.after));
    EXPECT_EQ(plan ? plan->renames.size() : 0u, c.renames) << c.what;
  }
  // A group whose members list a renamed node follows it; one that lists
  // another node does not match.
  auto plan = findPureRenaming(Doc(Nodes(2, "node", "", rules)), Doc(Nodes(2, "edon", "", rules)));
  ASSERT_TRUE(plan);
  // The map goes from old name to new name, and nodes are paired by their position in the list.
  EXPECT_EQ(plan->renames.at("node0"), "edon0");
  // The replaced text "[edon0, edon1]" is 14 characters long. Both names stay valid members, so
  // only their order differs from what the renaming predicts.
  std::string swapped_group = Nodes(2, "edon", "", rules);
  swapped_group.replace(swapped_group.find("[edon0, edon1]"), 14, "[edon1, edon0]");
  EXPECT_FALSE(findPureRenaming(Doc(Nodes(2, "node", "", rules)), Doc(swapped_group)));
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
