/*
 * Checks the map through its public calls: order after updates, copies and moves, reading and
 * writing of YAML and JSON, and the texts of its errors. Keys are given out of alphabetical order
 * on purpose in the order checks, so a sorted map would fail them.
 */
#include "engine/common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"

namespace zarvo::orderedmap {
namespace {

// Walks with Oldest and Next rather than by lookup, so it also tests the links between pairs.
std::vector<std::string> Keys(const OrderedMap& m) {
  std::vector<std::string> out;
  for (const auto* p = m.Oldest(); p; p = p->Next()) out.push_back(p->Key);
  return out;
}

TEST(OrderedMap, SetKeepsFirstPlace) {
  OrderedMap m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Oldest(), nullptr);
  EXPECT_EQ(m.MarshalJSON().value(), "null");
  EXPECT_FALSE(m.Set("b", 1).second);
  EXPECT_FALSE(m.Set("a", 2).second);
  // Replacing the value may change its type, here from number to text, but b must stay ahead of a.
  auto [old, existed] = m.Set("b", "x");
  EXPECT_TRUE(existed);
  EXPECT_EQ(old, value::Value(1));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.Get("b").first, value::Value("x"));
  EXPECT_FALSE(m.Get("zz").second);
  // Copies and moves keep the walk intact.
  OrderedMap copy = m;
  // The move comes after the copy because it empties m. Both results must walk their own lists.
  OrderedMap moved = std::move(m);
  EXPECT_EQ(Keys(copy), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Keys(moved), (std::vector<std::string>{"b", "a"}));
}

TEST(OrderedMap, YAMLDocumentOrder) {
  auto doc = value::ParseYAML("nameserver-policy:\n  b: 1.1.1.1\n  a: [x, z]\n  c: {k: v}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  OrderedMap m;
  ASSERT_TRUE(m.UnmarshalYAML((*doc)["nameserver-policy"]).has_value());
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  auto back = m.MarshalYAML();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(value::ToYAML(*back, {.indent = 2}), "b: 1.1.1.1\na:\n  - x\n  - z\nc:\n  k: v\n");
  // The unquoted address is read as text, so JSON writes it in quotes; nested values keep their
  // structure.
  EXPECT_EQ(m.MarshalJSON().value(), R"({"b":"1.1.1.1","a":["x","z"],"c":{"k":"v"}})");
  EXPECT_TRUE(OrderedMap().MarshalYAML()->IsMapping());
}

TEST(OrderedMap, YAMLKindErrors) {
  struct Case {
    std::string doc;
    std::string err;
  };
  // A sequence is reported as kind 2 and a scalar as kind 8.
  for (const auto& c : {Case{"[a, b]", "pipeline must contain YAML mapping, has 2"},
                        Case{"plain", "pipeline must contain YAML mapping, has 8"}}) {
    OrderedMap m;
    auto r = m.UnmarshalYAML(*value::ParseYAML(c.doc));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(OrderedMap, JSON) {
  OrderedMap m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"z": 1, "a": {"y": 2, "b": null}, "m": [true, "s"]})").has_value());
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_TRUE(m.Get("z").first.IsFloat());  // numbers as 64-bit floats
  // The numbers are floats by now, yet whole ones are written without a fraction: 1, not 1.0.
  EXPECT_EQ(m.MarshalJSON().value(), R"({"z":1,"a":{"y":2,"b":null},"m":[true,"s"]})");

  OrderedMap bad;
  auto r = bad.UnmarshalJSON("[]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "expect JSON object open with '{'");
  // Cut off after the colon, so the parser itself must fail.
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"a": )").has_value());
  OrderedMap empty;
  ASSERT_TRUE(empty.UnmarshalJSON("{}").has_value());
  // An object without entries still counts as filled, unlike the new map above that gives null.
  EXPECT_EQ(empty.MarshalJSON().value(), "{}");
}

TEST(OrderedMap, KeyNotFoundError) {
  auto e = NewKeyNotFoundError("geosite:cn");
  EXPECT_EQ(e.Text(), "missing key: geosite:cn");
  // The key can be recovered from the typed payload, without parsing the message.
  EXPECT_EQ(As<KeyNotFoundError>(e)->MissingKey, "geosite:cn");
}

}  // namespace
}  // namespace zarvo::orderedmap
