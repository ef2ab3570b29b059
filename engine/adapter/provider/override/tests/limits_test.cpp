// The bounds of one Apply: each hostile input fails with an error naming its
// bound, without first building what the bound forbids (resident memory
// stays within a fixed allowance), while the largest accepted inputs pass.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/value/yaml.h"

namespace zarvo::override {
namespace {

// Resident memory of this process, from the kernel's status file.
uint64_t ResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Far below what the unbounded operations would take (from gigabytes to
// terabytes), far above what the bounded ones use, sanitizer overhead included.
constexpr uint64_t kAllowance = 1200ull << 20;

std::optional<Error> ApplyText(std::string_view text, value::Mapping& m, const Limits& limits = {}) {
  auto e = NewOverrideExpr(text);
  if (!e) return e.error();
  return e->Apply(m, limits);
}

struct Bounded {
  const char* expr;
  const char* error;
};

void ExpectBounded(const Bounded& c, const Limits& limits = {}) {
  SCOPED_TRACE(c.expr);
  const uint64_t before = ResidentBytes();
  value::Mapping m = value::ParseYAML("{name: n, s: abc}")->AsMapping();
  auto err = ApplyText(c.expr, m, limits);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), c.error);
  const uint64_t after = ResidentBytes();
  EXPECT_LT(after, before + kAllowance) << "resident memory grew by " << ((after - before) >> 20) << " MiB";
}

TEST(OverrideLimits, Strings) {
  const char* kString = "string result exceeds the limit of 64 MiB";
  const Bounded cases[] = {
      {R"(.a = ("abcdefgh" * 10000000))", kString},
      {R"(.a = (("a" * 10000000) * 10000000))", kString},
      {R"(.a = ("abcdef" * 10000000) + ("a" * 10000000))", kString},
      {R"(.a = ([("abcdef" * 10000000), ("a" * 10000000)] | join("")))", kString},
      {R"~(.a = "\(\"abcdef\" * 10000000)\(\"a\" * 10000000)")~", kString},
      {R"(.a = ("a" * 10000000 | sub("a"; "abcdefg")))", kString},
      {R"(.a = ([("abcdef" * 10000000), ("a" * 10000000)] | tostring))", kString},
  };
  for (const Bounded& c : cases) ExpectBounded(c);

  // The largest repeat the operator table accepts still succeeds.
  value::Mapping m;
  ASSERT_FALSE(ApplyText(R"(.a = ("abcdef" * 10000000 | length))", m).has_value());
  EXPECT_EQ(m.Find(std::string_view("a"))->AsInt(), 60'000'000);
}

TEST(OverrideLimits, Sequences) {
  const char* kSeq = "sequence exceeds the limit of 1000000 elements";
  const Bounded cases[] = {
      {R"(.a = ("a" * 1000001 / ""))", kSeq},
      {R"(.a = ("a" * 1000001 | split("")))", kSeq},
      {R"(.l = ("a" * 600000 / "") | .l = .l + .l)", kSeq},
      {R"(.l = ("a" * 600000 / "") | .l = (.l | map(., .)))", kSeq},
      {R"(.l = ("a" * 600000 / "") | .l = [.l[], .l[]])", kSeq},
      {R"(.a[1000000] = 1)", "update .a[1000000]: sequence exceeds the limit of 1000000 elements"},
      {R"(.a[9223372036854775807] = 1)", "update .a[9223372036854775807]: sequence exceeds the limit of 1000000 elements"},
      {R"((.a[9223372036854775807]) = 1)", "update selected path: sequence exceeds the limit of 1000000 elements"},
  };
  for (const Bounded& c : cases) ExpectBounded(c);

  value::Mapping m;
  ASSERT_FALSE(ApplyText(R"(.a[999999] = 1 | .n = (.a | length))", m).has_value());
  EXPECT_EQ(m.Find(std::string_view("n"))->AsInt(), 1'000'000);
}

TEST(OverrideLimits, StepsAndValueBytes) {
  ExpectBounded({R"(.a = ("abcdef" * 10000000) | .b = [.a, .a, .a, .a, .a])",
                 "evaluation exceeds the limit of 256 MiB of values"});
  // A statement that keeps copying a large value runs out of its allowance.
  ExpectBounded({R"(.a = ("a" * 4000 / "") | (.a[]) = .a)",
                 "update selected path: evaluation exceeds the limit of 256 MiB of values"});

  // Union stages multiply the stream: 1,000 values times 10^4.
  ExpectBounded({".l = (\"a\" * 1000 / \"\") | .n = ([.l[] | (., ., ., ., ., ., ., ., ., .) | (., ., ., ., ., ., ., "
                 "., ., .) | (., ., ., ., ., ., ., ., ., .) | (., ., ., ., ., ., ., ., ., .)] | length)",
                 "evaluation exceeds the limit of 10000000 steps"});

  Limits low;
  low.max_steps = 10'000;
  ExpectBounded({R"(.l = ("a" * 5000 / "") | .n = (.l | map(.) | length))", "evaluation exceeds the limit of 10000 steps"},
                low);
  Limits small;
  small.max_value_bytes = 1 << 20;
  ExpectBounded({R"(.a = ("a" * 2000000))", "evaluation exceeds the limit of 1 MiB of values"}, small);

  // The expressions of one provider override share one budget per mapping.
  OverrideSchema schema;
  for (int i = 0; i < 2; ++i) schema.OverrideExprs.push_back(*NewOverrideExpr(R"(.l = ("a" * 3000 / "") | .n = (.l | map(.) | length))"));
  Limits shared;
  shared.max_steps = 15'000;
  value::Mapping one;
  EXPECT_FALSE(schema.OverrideExprs[0].Apply(one, shared).has_value());
  value::Mapping both = value::ParseYAML("{name: n}")->AsMapping();
  auto err = schema.Apply(both, shared);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("override-expr[1] "), std::string::npos) << err->Text();
  EXPECT_NE(err->Text().find(": evaluation exceeds the limit of 15000 steps"), std::string::npos) << err->Text();

  // The budget belongs to one Apply: the next one starts afresh.
  auto e = NewOverrideExpr(R"(.a = ("a" * 100 / "") | .n = ([.a[] | .a] | length))");
  ASSERT_TRUE(e);
  Limits enough;
  enough.max_steps = 100'000;
  for (int i = 0; i < 20; ++i) {
    value::Mapping m;
    ASSERT_FALSE(e->Apply(m, enough).has_value());
  }
}

// Key lookups repeated over a huge mapping cost steps by its size, so they
// end at the step bound instead of running for hours; comparing two huge
// mappings stays fast.
TEST(OverrideLimits, HugeMappings) {
  const std::string make =
      R"(.m = ("a" * 100000 / "" | to_entries | map({"key": (.key | tostring), "value": .value}) | from_entries))";
  ExpectBounded({(make + " | (.m[]) = 1").c_str(), "update selected path: evaluation exceeds the limit of 10000000 steps"});
  value::Mapping m;
  ASSERT_FALSE(ApplyText(make + " | .n = ([.m] - [.m] | length) | .k = (.m | keys | length)", m).has_value());
  EXPECT_EQ(m.Find(std::string_view("n"))->AsInt(), 0);
  EXPECT_EQ(m.Find(std::string_view("k"))->AsInt(), 100000);
}

std::string Nested(int depth, const char* open, const char* inner, const char* close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(OverrideLimits, NestingInTheText) {
  // The deepest texts accepted also evaluate (no recursion goes deeper).
  const std::string deepest[] = {
      ".a = " + Nested(254, "[", "1", "]") + " | .b = (.a | flatten | length)",
      ".a = " + Nested(254, "(", "1", ")"),
      ".a = 0" + Nested(254, " + 1", "", ""),
      ".a = " + Nested(127, "(1 + ", "1", ")"),
      ".a = " + Nested(127, "{\"k\": [", "1", "]}"),
      ".a = (" + Nested(250, "select(", "1", ")") + " | type)",
  };
  for (const std::string& text : deepest) {
    SCOPED_TRACE(text.substr(0, 40));
    value::Mapping m;
    auto err = ApplyText(text, m);
    EXPECT_FALSE(err.has_value()) << err->Text();
  }
  struct C {
    std::string text;
    const char* error;
  };
  const C cases[] = {
      {Nested(300, "[", "1", "]"), "column 257: nesting exceeds the limit of 256 levels"},
      {Nested(300, "(", "1", ")"), "column 257: nesting exceeds the limit of 256 levels"},
      {Nested(300, "{\"a\":", "1", "}"), "column 1281: nesting exceeds the limit of 256 levels"},
      {Nested(300, "length(", "1", ")"), "column 1793: nesting exceeds the limit of 256 levels"},
      {".a = 1" + Nested(300, " + 1", "", ""), "column 1028: nesting exceeds the limit of 256 levels"},
      {".a = " + Nested(300, ".a = ", "1", ""), "column 1286: nesting exceeds the limit of 256 levels"},
      {"." + Nested(300, "a.", "a", ""), "column 514: nesting exceeds the limit of 256 levels"},
  };
  for (const C& c : cases) {
    auto e = NewOverrideExpr(c.text);
    ASSERT_FALSE(e) << c.text.substr(0, 40);
    EXPECT_EQ(e.error().Text(), c.error);
  }
  // An interpolation's text is parsed one level further in.
  auto e = NewOverrideExpr(".a = \"\\(" + Nested(300, "(", "1", ")") + ")\"");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "column 6: invalid interpolation: column 255: nesting exceeds the limit of 256 levels");
}

TEST(OverrideLimits, NestingInTheData) {
  const char* kDepth = "value nesting exceeds the limit of 256 levels";
  std::string deep = "{d: " + Nested(300, "[", "1", "]") + "}";
  const char* exprs[] = {".x = .d", ".x = (.d | tostring)", ".x = (.d | flatten)", ".x = ([.d] | unique)",
                         ".x = (.d | contains(.))", ".x = ([.d] - [.d])"};
  for (const char* expr : exprs) {
    SCOPED_TRACE(expr);
    value::Mapping m = value::ParseYAML(deep)->AsMapping();
    auto err = ApplyText(expr, m);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), kDepth);
  }
  // Nesting grown statement by statement stops at the bound as well.
  std::string grow = ".a = 1";
  for (int i = 0; i < 300; ++i) grow += " | .a = [.a]";
  value::Mapping m;
  auto err = ApplyText(grow, m);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), kDepth);
  // A deep path through missing levels is refused by the parser's bound.
  EXPECT_FALSE(NewOverrideExpr("." + Nested(300, "a.", "a", "") + " = 1"));
}

TEST(OverrideLimits, RegularExpressions) {
  ExpectBounded({R"(.a = (.s | test("a" * 65537)))",
                 "invalid regular expression: pattern exceeds the limit of 64 KiB"});
  value::Mapping m = value::ParseYAML("{s: abc}")->AsMapping();
  EXPECT_FALSE(ApplyText(R"(.a = (.s | test("a" * 65536)))", m).has_value());
  // One pattern used for many elements compiles once per Apply.
  EXPECT_FALSE(ApplyText(R"(.l = ("ab" * 5000 / "") | .n = (.l | map(test("^(a|b)+$")) | all))", m).has_value());
  EXPECT_TRUE(m.Find(std::string_view("n"))->AsBool());
}

}  // namespace
}  // namespace zarvo::override
