// The hosts table: entries, aliases, wildcard precedence and the value
// constructors.
#include "engine/component/resolver/table.h"

#include <gtest/gtest.h>

namespace zarvo::resolver {
namespace {

// The found flag and the value are shown separately because a search can miss and still carry a
// value, such as the alias at which it stopped.
std::string Text(const SearchResult& r) {
  std::string out = r.found ? "found " : "missing ";
  if (!r.value) return out + "-";
  if (r.value->IsDomain) return out + "alias " + r.value->Domain;
  for (size_t i = 0; i < r.value->IPs.size(); ++i) out += (i ? " " : "") + r.value->IPs[i].ToString();
  return out;
}

// Builds the table through the real value constructor, so a single text that is not an address
// becomes an alias and anything else a list of addresses. EXPECT is used since ASSERT cannot
// return from a function with a result.
Hosts Table(std::initializer_list<std::pair<std::string_view, std::vector<std::string>>> entries) {
  trie::DomainTrie<HostValue> t;
  for (const auto& [name, texts] : entries) {
    auto v = NewHostValue(texts);
    EXPECT_TRUE(v) << name;
    EXPECT_TRUE(t.Insert(name, *v)) << name;
  }
  return Hosts(std::move(t));
}

TEST(HostsSearch, EntriesAliasesAndWildcards) {
  // The entries cover a chain of aliases, an alias to a name without an entry, both wildcard forms
  // with an exact name beside one of them, and loops.
  const Hosts h = Table({
      {"a.example", {"b.example"}},
      {"b.example", {"10.0.0.1"}},
      {"dangling.example", {"c.example"}},
      {"both.example", {"10.0.0.1", "::ffff:10.0.0.2", "fe80::1%eth0", "10.0.0.1"}},
      {"*.wild.example", {"10.0.0.3"}},
      {"exact.wild.example", {"10.0.0.4"}},
      {"+.plus.example", {"10.0.0.5"}},
      {"to.wild.example", {"x.wild.example"}},
      // A loop through a wildcard key: the configuration's check sees no
      // direct cycle, the walk must still end.
      {"*.loop.example", {"back.example"}},
      {"back.example", {"n.loop.example"}},
      {"self.example", {"self.example"}},
  });
  struct Case {
    std::string_view name;
    bool wantAlias;
    std::string_view want;
  };
  // With wantAlias set the search stops at the first entry: a.example yields its alias, and
  // b.example, which holds addresses, counts as missing though its value is returned. Without it
  // aliases are followed, so a.example leads to 10.0.0.1. The "*." key does not match wild.example
  // itself, while "+." matches plus.example and names at any depth below. From n.loop.example the
  // walk reaches back.example, whose entry points to the start again, and that entry is the
  // result.
  const Case cases[] = {
      {"a.example", false, "found 10.0.0.1"},
      {"a.example", true, "found alias b.example"},
      {"b.example", true, "missing 10.0.0.1"},
      {"B.Example", false, "found 10.0.0.1"},
      {"dangling.example", false, "missing alias c.example"},
      {"nothing.example", false, "missing -"},
      {"nothing.example", true, "missing -"},
      {"both.example", false, "found 10.0.0.1 10.0.0.2 fe80::1%eth0 10.0.0.1"},
      {"x.wild.example", false, "found 10.0.0.3"},
      {"exact.wild.example", false, "found 10.0.0.4"},
      {"wild.example", false, "missing -"},
      {"plus.example", false, "found 10.0.0.5"},
      {"a.b.plus.example", false, "found 10.0.0.5"},
      {"to.wild.example", false, "found 10.0.0.3"},
      // Not found, with the alias entry at which the walk came back.
      {"n.loop.example", false, "missing alias n.loop.example"},
      {"back.example", false, "missing alias back.example"},
      {"self.example", false, "missing alias self.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(h.Search(c.name, c.wantAlias)), c.want) << c.name << " " << c.wantAlias;
}

// A result owns its address list. If it shared storage with the table, clearing it here would
// empty the entry for every later search.
TEST(HostsSearch, CopiesMayBeChanged) {
  const Hosts h = Table({{"a.example", {"10.0.0.1"}}});
  auto r = h.Search("a.example", false);
  r.value->IPs.clear();
  EXPECT_EQ(Text(h.Search("a.example", false)), "found 10.0.0.1");
}

TEST(HostValue, Constructors) {
  struct Case {
    std::vector<std::string> texts;
    std::string_view want;  // "alias x", addresses, or "error: text"
  };
  // A lone text is tried as an address or else as a domain, which needs more than one label:
  // "example" is refused. Outer dots are trimmed, mapped addresses are unmapped, zones are kept,
  // and repeated addresses stay in their given order.
  const Case cases[] = {
      {{}, "error: value is empty"},
      {{"example"}, "error: invalid domain"},
      {{"..."}, "error: invalid domain"},
      {{".a.example."}, "alias a.example"},
      {{"::ffff:192.0.2.1"}, "192.0.2.1"},
      {{"fe80::1%eth0"}, "fe80::1%eth0"},
      {{"10.0.0.1", "2001:db8::1", "10.0.0.1"}, "10.0.0.1 2001:db8::1 10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.texts);
    std::string got;
    if (!v) got = "error: " + v.error().Text();
    else if (v->IsDomain) got = "alias " + v->Domain;
    else
      for (size_t i = 0; i < v->IPs.size(); ++i) got += (i ? " " : "") + v->IPs[i].ToString();
    // The first row has no texts, so the failure message must not index into it.
    EXPECT_EQ(got, c.want) << (c.texts.empty() ? "" : c.texts[0]);
  }
  // Two texts, one not an address: the address parser's own error.
  auto bad = NewHostValue({"10.0.0.1", "host"});
  ASSERT_FALSE(bad);
  // Compared with the parser's own output, so the test does not fix that wording.
  EXPECT_EQ(bad.error().Text(), netip::ParseAddr("host").error().Text());
}

// An alias has no address to pick and reports an error. For a list, the 20 draws check membership,
// not how evenly the addresses are chosen.
TEST(HostValue, RandIP) {
  auto alias = *NewHostValueByDomain("a.example");
  ASSERT_FALSE(alias.RandIP());
  EXPECT_EQ(alias.RandIP().error().Text(), "value type is error");
  auto v = *NewHostValue({"10.0.0.1", "10.0.0.2"});
  for (int i = 0; i < 20; ++i) {
    auto ip = v.RandIP();
    ASSERT_TRUE(ip);
    EXPECT_TRUE(ip->ToString() == "10.0.0.1" || ip->ToString() == "10.0.0.2");
  }
}

// Accepts a fixed set of spellings and not every mix of case, hence "tRUE" is false. The null
// pointer stands for a variable that is not set, as getenv reports it.
TEST(SystemHostsSwitch, EnvironmentBooleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvBool(t)) << t;
  for (const char* f : {"0", "yes", "on", "", "tRUE"}) EXPECT_FALSE(ParseEnvBool(f)) << f;
  EXPECT_FALSE(ParseEnvBool(nullptr));
}

}  // namespace
}  // namespace zarvo::resolver
