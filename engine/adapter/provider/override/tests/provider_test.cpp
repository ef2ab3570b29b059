// Provider overrides decoded through the option decoder and applied to
// proxy mappings; the compiled expression's text hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/yaml.h"

namespace zarvo::override {
namespace {

// Hands parse and decoding failures back instead of asserting, so tests can examine the error
// texts. Weak typing lets a quoted "42" fill a numeric option.
Result<OverrideSchema> DecodeOverride(std::string_view yaml) {
  auto doc = value::ParseYAML(yaml);
  if (!doc) return Fail(doc.error());
  structure::DecoderOption opt{.Tag = "provider", .WeakTyping = true, .KeyRewriter = {}};
  structure::Decoder d(opt);
  OverrideSchema s;
  auto r = d.Decode(doc->AsMapping(), &s);
  if (!r) return Fail(r.error());
  return s;
}

// Dereferences the parse result unchecked, so the text must be a valid YAML mapping.
value::Mapping Proxy(std::string_view yaml) { return value::ParseYAML(yaml)->AsMapping(); }

void ExpectMapping(const value::Mapping& got, std::string_view want_yaml) {
  auto want = value::ParseYAML(want_yaml);
  ASSERT_TRUE(want);
  // The comparison can itself fail, so both its success and its answer are tested.
  auto eq = overrideEqual(Value(got), *want);
  EXPECT_TRUE(eq && *eq) << value::ToYAML(Value(got), {.indent = 2, .flow = true}) << " want " << want_yaml;
}

// Follows the whole order of Apply. hk-01 becomes 01-hk by the first rule, has no "o" for the
// second, gets prefix and suffix, and last the "!" from the expression. solo does not match the
// first rule and becomes s0l0.
TEST(OverrideSchema, DecodedSectionRewritesEveryProxy) {
  auto s = DecodeOverride(R"~(
udp: false
tfo: true
routing-mark: "42"
up: ""
additional-prefix: "[P] "
additional-suffix: " (S)"
proxy-name:
  - pattern: '^(\w+)-(\d+)$'
    target: '$2-$1'
  - pattern: 'o'
    target: '0'
override-expr:
  - '.name += "!"'
  - '(.ports[] | select(. > 1000)) = 0 | del(.secret)'
)~");
  ASSERT_TRUE(s) << s.error().Text();
  // Pairs of input and expected result. The second proxy has neither ports nor secret, which shows
  // that selecting or deleting absent places adds no key and raises no error.
  const char* proxies[][2] = {
      {"{name: hk-01, udp: true, ports: [80, 8080], secret: x}",
       "{name: '[P] 01-hk (S)!', udp: false, tfo: true, routing-mark: 42, up: '', ports: [80, 0]}"},
      {"{name: solo, type: ss}",
       "{name: '[P] s0l0 (S)!', type: ss, udp: false, tfo: true, routing-mark: 42, up: ''}"},
  };
  for (auto& p : proxies) {
    value::Mapping m = Proxy(p[0]);
    ASSERT_FALSE(s->Apply(m).has_value());
    ExpectMapping(m, p[1]);
    // The section gives the mark as a string, so the stored kind is checked separately from the
    // value.
    EXPECT_EQ(m.Find(std::string_view("routing-mark"))->kind(), value::Kind::kInt);
  }
}

TEST(OverrideSchema, UnsetOptionsLeaveTheProxyAlone) {
  auto s = DecodeOverride("override-expr: []\n");
  ASSERT_TRUE(s) << s.error().Text();
  // An option missing from the section must stay unset. Were it false, Apply would overwrite the
  // proxy's udp: true.
  EXPECT_FALSE(s->UDP.has_value());
  value::Mapping m = Proxy("{name: a, udp: true, mptcp: false}");
  ASSERT_FALSE(s->Apply(m).has_value());
  ExpectMapping(m, "{name: a, udp: true, mptcp: false}");
}

TEST(OverrideSchema, PrefixAndSuffixFollowTheRenamingRules) {
  auto s = DecodeOverride(R"~(
additional-prefix: "a-"
additional-suffix: "-z"
proxy-name: [{pattern: '^a-', target: 'X'}, {pattern: 'x', target: 'y'}]
override-expr: ['.name = .name + "|" + (.name | length | tostring)']
)~");
  ASSERT_TRUE(s) << s.error().Text();
  value::Mapping m = Proxy("{name: a-box}");
  // a-box turns into Xbox and then Xboy, as the lowercase x does not match the capital. With
  // prefix and suffix it is a-Xboy-z, whose length is the 8 at the end.
  ASSERT_FALSE(s->Apply(m).has_value());
  // Rules run on the bare name; the expression sees the final one.
  ExpectMapping(m, "{name: 'a-Xboy-z|8'}");
}

TEST(OverrideSchema, FailingExpressionNamesItsPositionAndKeepsEarlierWrites) {
  auto s = DecodeOverride(R"(override-expr: ['.a = 1', '.b = "x\ty" + {}'])");
  ASSERT_TRUE(s) << s.error().Text();
  value::Mapping m = Proxy("{name: n}");
  auto err = s->Apply(m);
  ASSERT_TRUE(err.has_value());
  // Positions count from 0. The source is quoted in the message, so its backslash and quotes
  // appear escaped. .b is absent below because its right side fails before anything is written.
  EXPECT_EQ(err->Text(), R"(override-expr[1] ".b = \"x\\ty\" + {}": cannot add string and !!map)");
  ExpectMapping(m, "{name: n, a: 1}");
}

TEST(OverrideSchema, BadTextsFailTheDecoding) {
  auto bad_expr = DecodeOverride("override-expr: ['.a =']\n");
  ASSERT_FALSE(bad_expr);
  // The text has four characters, so column 5 is the place just past its end, where the value was
  // expected.
  EXPECT_NE(bad_expr.error().Text().find("as provider.OverrideExpr: column 5: expected value"), std::string::npos)
      << bad_expr.error().Text();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(bad_expr.error().Text().rfind("cannot parse '", 0), 0u) << bad_expr.error().Text();

  auto bad_pattern = DecodeOverride("proxy-name: [{pattern: '(', target: x}]\n");
  ASSERT_FALSE(bad_pattern);
  EXPECT_NE(bad_pattern.error().Text().find("as regex.Regexp: error parsing regexp"), std::string::npos)
      << bad_pattern.error().Text();
}

TEST(OverrideExpr, FailedWriteLeavesEarlierStatementsAndNoNewLevels) {
  // The third statement creates x and y on the way, then fails because -1 has no element in an
  // empty sequence. Both levels must be gone afterwards, while the first two writes remain.
  auto e = NewOverrideExpr(".a = 1 | .l[0] = 0 | .x.y[-1] = 1");
  ASSERT_TRUE(e);
  value::Mapping m = Proxy("{n: null, l: [5]}");
  auto err = e->Apply(m);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "update .x.y[-1]: array index -1 is out of range");
  ExpectMapping(m, "{a: 1, n: null, l: [0]}");

  // Here l is padded from one element to six before the inner index fails, and must shrink back to
  // one.
  auto pad = NewOverrideExpr(".l[5].k[-1] = 1");
  ASSERT_TRUE(pad);
  m = Proxy("{l: [1]}");
  ASSERT_TRUE(pad->Apply(m).has_value());
  ExpectMapping(m, "{l: [1]}");
}

TEST(OverrideExpr, CompiledShapes) {
  struct S {
    const char* text;
    NodeKind kind;
    size_t parts;
  };
  // Text pieces and interpolations each count as a part, so x, the interpolation and y make three.
  // Plain parentheses leave no node of their own.
  const S shapes[] = {
      {R"~("\(.a)")~", NodeKind::kString, 1},
      {R"~("x\(.a)y")~", NodeKind::kString, 3},
      {R"~("")~", NodeKind::kLiteral, 0},
      {"(.a)", NodeKind::kPath, 0},
      {"[.a]", NodeKind::kArray, 0},
  };
  for (const S& c : shapes) {
    auto n = parseOverrideValueExpr(c.text, 0);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ((*n)->kind, c.kind) << c.text;
    EXPECT_EQ((*n)->parts.size(), c.parts) << c.text;
  }
  // Semicolons and commas separate arguments alike.
  auto semi = NewOverrideExpr(R"(.a |= sub("x"; "y"))");
  auto comma = NewOverrideExpr(R"(.a |= sub("x", "y"))");
  ASSERT_TRUE(semi && comma);
  EXPECT_EQ(semi->Dump(), comma->Dump());
  // A filter followed by a pipe and an assignment is one filter statement.
  auto filter = NewOverrideExpr(". | .b = 2");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->Dump().rfind("filter pipe(", 0), 0u) << filter->Dump();
  auto two = NewOverrideExpr(".a = 1 | .b = 2");
  ASSERT_TRUE(two);
  const std::string dump = two->Dump();
  // Each statement ends its line in the dump, so the newlines count the statements.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2);
}

TEST(OverrideExpr, TextHooks) {
  auto e = NewOverrideExpr(".a = 1 # set a");
  ASSERT_TRUE(e);
  // The source is kept word for word, with its trailing comment.
  EXPECT_EQ(e->MarshalText(), ".a = 1 # set a");
  EXPECT_EQ(e->String(), ".a = 1 # set a");

  OverrideExpr kept = *e;
  auto err = kept.UnmarshalText(".a = ");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "column 6: expected value");
  EXPECT_EQ(kept.String(), ".a = 1 # set a");  // unchanged on failure
  value::Mapping m;
  ASSERT_FALSE(kept.Apply(m).has_value());
  ExpectMapping(m, "{a: 1}");

  ASSERT_FALSE(kept.UnmarshalText(".b = 2").has_value());
  EXPECT_EQ(kept.String(), ".b = 2");
  // The marshalled text must parse back to the same statements.
  auto again = NewOverrideExpr(kept.MarshalText());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Dump(), kept.Dump());
}

// One compiled expression, applied from several threads to their own
// mappings: the compiled form is only read (the sanitizers watch).
TEST(OverrideExpr, AppliedFromSeveralThreads) {
  auto e = NewOverrideExpr(R"~(.tags = ["a", "b"] | .name = "\(.name)-\(.tags | join(\"+\"))" | .n += 1)~");
  ASSERT_TRUE(e);
  std::vector<std::thread> threads;
  // Sized before any thread starts, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> names(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        value::Mapping m = Proxy("{name: p, n: 1}");
        if (e->Apply(m)) return;
        names[static_cast<size_t>(t)] = m.Find(std::string_view("name"))->AsString();
      }
    });
  // The names may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (const auto& n : names) EXPECT_EQ(n, "p-a+b");
}

}  // namespace
}  // namespace zarvo::override
