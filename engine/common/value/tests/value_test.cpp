/*
 * Checks the value model by putting text through the YAML and JSON readers, comparing the values
 * that come out, and writing values back to exact strings. Several tests read through Y, which
 * records a failure and hands back a null value, so later lookups still have something to compare.
 * Expected errors are matched by full text or, where a case gives none, by prefix. The tests share
 * no state, and the random documents come from a fixed seed, so a failure repeats. Value equality
 * ignores entry order and integer signedness, so these are checked separately where they matter.
 */
#include "engine/common/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"

namespace zarvo::value {
namespace {

// EXPECT_TRUE does not stop the test, so a failed parse must still return something: a null value,
// on which operator[] gives null again instead of crashing.
Value Y(std::string_view text) {
  auto v = ParseYAML(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Text());
  return v ? *v : Value();
}

TEST(YAMLRead, PlainScalarsResolveByCoreSchema) {
  struct Case {
    const char* in;
    Value want;
  } cases[] = {
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"true", Value(true)},
      {"True", Value(true)},
      {"FALSE", Value(false)},
      {"yes", Value("yes")},
      {"on", Value("on")},
      {"tRUE", Value("tRUE")},
      {"42", Value(42)},
      {"-7", Value(-7)},
      {"+5", Value(5)},
      {"0x1F", Value(31)},
      {"0o17", Value(15)},
      {"010", Value(8)},
      {"0b101", Value(5)},
      {"1_000", Value(1000)},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"1.5", Value(1.5)},
      {"1e3", Value(1000.0)},
      {".5", Value(0.5)},
      {"-.inf", Value(-HUGE_VAL)},
      {".Inf", Value(HUGE_VAL)},
      {"1.0", Value(1.0)},
      {"08", Value(8.0)},  // not an octal int, but it matches the float pattern
      {"0x", Value("0x")},
      {"1.2.3", Value("1.2.3")},
      {"inf", Value("inf")},
      {"2001-12-14", Value("2001-12-14")},
      {"0x1p3", Value("0x1p3")},
      {"-x", Value("-x")},
      {"hello world", Value("hello world")},
      {"Null", Value()},
      {"+.inf", Value(HUGE_VAL)},
      {"~x", Value("~x")},
      {"False", Value(false)},
      {"DOMAIN-SUFFIX,s1.example.net,P", Value("DOMAIN-SUFFIX,s1.example.net,P")},
  };
  for (const auto& c : cases) {
    // The input is set as a mapping value, so "" becomes "v: ", a key with nothing after it, which
    // must read as null.
    Value got = Y(std::string("v: ") + c.in)["v"];
    EXPECT_TRUE(got == c.want) << c.in << " gave " << got.TypeTag() << " " << ToText(got);
    // Equality alone would let a kInt pass for a kUint holding the same number. The kind check
    // pins that 42 is read as kInt and 18446744073709551615 as kUint.
    EXPECT_EQ(got.kind(), c.want.kind()) << c.in;
  }
  // NaN is unequal to itself, so it cannot be a row of the table and is tested with isnan.
  EXPECT_TRUE(std::isnan(Y("v: .nan")["v"].AsFloat()));
}

TEST(YAMLRead, QuotedAndTaggedScalars) {
  Value v = Y(R"(
a: "true"
b: '123'
c: "~"
d: |
  line1
  line2
e: !!str 42
f: !!int "42"
g: !!float 3
h: !!binary aGVsbG8=
i: >-
  folded
  text
)");
  EXPECT_EQ(v["a"], Value("true"));
  EXPECT_EQ(v["b"], Value("123"));
  EXPECT_EQ(v["c"], Value("~"));
  // A literal block keeps its line breaks and one final newline; the folded form with ">-" further
  // down joins its lines with a space and drops the final newline.
  EXPECT_EQ(v["d"], Value("line1\nline2\n"));
  EXPECT_EQ(v["e"], Value("42"));
  EXPECT_EQ(v["f"], Value(42));
  EXPECT_EQ(v["g"], Value(3.0));
  EXPECT_EQ(v["h"], Value("hello"));
  EXPECT_EQ(v["i"], Value("folded text"));
  // The message names the tag the text had by itself, !!str, and the one it was asked to become,
  // !!int.
  EXPECT_EQ(ParseYAML("a: !!int abc").error().Text(), "yaml: line 1: cannot decode !!str `abc` as a !!int");
  // The Latin-1 escapes are the characters U+0085 and U+00A0; text that
  // holds those bytes inside longer characters is left as it is.
  EXPECT_EQ(Y("a: \"\\N\\_|\\x85|\\u00a0|\xc5\x85\xe2\x80\xa0\"")["a"],
            Value("\u0085\u00a0|\u0085|\u00a0|\xc5\x85\xe2\x80\xa0"));
  // The raw string hands the backslash and underscore to the YAML reader untouched. The explicit
  // tag must not keep the escape from being decoded.
  EXPECT_EQ(Y(R"(a: !!str "\_")")["a"], Value("\u00a0"));
}

TEST(YAMLRead, MappingsKeepOrderKeysAndMarks) {
  Value v = Y("z: 1\na: 2\n1: int key\ntrue: bool key\nnested:\n  - x\n  - {k: v}\n");
  ASSERT_TRUE(v.IsMapping());
  const Mapping& m = v.AsMapping();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m.entries()[0].key, Value("z"));
  EXPECT_EQ(m.entries()[1].key, Value("a"));
  // The key is the integer 1, not the text "1". Only the Find overload that takes a Value can
  // reach it; the string_view one looks at string keys alone.
  EXPECT_EQ(m.entries()[2].key, Value(1));
  EXPECT_EQ(m.entries()[3].key, Value(true));
  EXPECT_FALSE(m.AllStringKeys());
  EXPECT_EQ(*m.Find(Value(1)), Value("int key"));
  EXPECT_EQ(v["nested"][1]["k"], Value("v"));
  // Absent keys and indexes past the end give the shared null value, so lookups can be chained
  // without checks.
  EXPECT_TRUE(v["missing"].IsNull());
  EXPECT_TRUE(v["nested"][7].IsNull());
  EXPECT_EQ(v["nested"].mark().line, 6u);
  EXPECT_EQ(v["nested"][1].mark().line, 7u);
  EXPECT_EQ(v["a"].mark().line, 2u);
  // Columns count from 1, so in "a: 2" the value stands at column 4.
  EXPECT_EQ(v["a"].mark().column, 4u);
}

TEST(YAMLRead, AnchorsAndMergeKeys) {
  Value v = Y(R"(
base: &base
  type: ss
  port: 1
  udp: true
other: &other
  port: 2
  cipher: aes
p1:
  <<: *base
  name: a
  port: 9
p2:
  name: b
  <<: [*other, *base]
list: *base
)");
  const Mapping& p1 = v["p1"].AsMapping();
  // The four are type, port and udp from base, plus name. The port written in p1 replaces the
  // merged one instead of adding a second entry.
  ASSERT_EQ(p1.size(), 4u);
  EXPECT_EQ(p1.entries()[0].key, Value("type"));
  EXPECT_EQ(v["p1"]["port"], Value(9));  // explicit key wins
  EXPECT_EQ(v["p1"]["udp"], Value(true));
  EXPECT_EQ(v["p2"]["port"], Value(2));  // earlier merge source wins
  EXPECT_EQ(v["p2"]["cipher"], Value("aes"));
  // The first source, other, has no type, so this one comes from base. For port both sources have
  // a value and the 2 of other is kept.
  EXPECT_EQ(v["p2"]["type"], Value("ss"));
  EXPECT_EQ(v["list"]["type"], Value("ss"));
  EXPECT_EQ(ParseYAML("a:\n  <<: 1\n").error().Text(),
            "yaml: line 2: map merge requires map or sequence of maps as the value");
}

// A null err marks a case where only the "yaml: " prefix is checked, not the wording after it.
TEST(YAMLRead, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1"},
      {"a: [1, 2\n", nullptr},
      {"a: b: c\n", nullptr},
      {"- a\nb: c\n", "yaml: line 2: did not find expected <document start>"},
      {"[1, 2]\nfoo\n", "yaml: line 2: did not find expected <document start>"},
      {", {b: ", nullptr},  // the parser makes empty documents here without reading on
      {"&a [*a]", "yaml: line 1: anchor value contains itself"},
      {"*unknown\n", nullptr},
  };
  // Nesting beyond the parser's limit says so.
  for (const std::string& deep : {std::string(100000, '['), std::string(100000, '{')}) {
    auto r = ParseYAML(deep);
    // ASSERT leaves the test here if the parse succeeds, since the next line reads an error that
    // would not exist.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("yaml: exceeded max depth of ")) << r.error().Text();
  }
  for (const auto& c : cases) {
    auto r = ParseYAML(c.in);
    ASSERT_FALSE(r) << c.in;
    if (c.err)
      EXPECT_EQ(r.error().Text(), c.err);
    else
      EXPECT_TRUE(r.error().Text().starts_with("yaml: ")) << r.error().Text();
  }
  // A key without its ':' is an error, not a key with a null value: at the
  // end, before another key, in nested and sequence-held mappings, quoted,
  // with properties, and when the line holds only a colon inside the text.
  struct MissingColon {
    const char* in;
    int line;
  } missing_colon[] = {
      {"a: 1\nb", 2},
      {"a: 1\nb\n", 2},
      {"a: 1\nb\nc: 2\n", 2},
      {"a: 1\nb\n\n\nc: 1\n", 2},
      {"a: 1\nb c\n", 2},
      {"a: 1\nb # comment\n", 2},
      {"a:\n  x: 1\n  y\n", 3},
      {"a:\n  x: 1\n  y\nb: 2\n", 3},
      {"- a: 1\n  b\n", 2},
      {"a:\n- 1\nb\n", 3},
      {"a: |\n  x\nb\n", 3},
      {"a: 1\n'b'\n", 2},
      {"a: 1\n\"b\nc\": 2\n", 2},
      {"&x b: 1\nc\n", 2},
      {"a: &x 1\n*x\n", 2},
      {"a: 1\n!!str b\n", 2},
      {"a: 1\n[x]\n", 2},
      {"a: 1\nhttp://x\n", 2},
      {"a: 1\nb:c\n", 2},
      {"\xef\xbb\xbf" "a: 1\nb\n", 2},
      {"x: 0\n---\na: 1\nb\n", 4},
  };
  for (const auto& c : missing_colon) {
    auto r = ParseYAMLAll(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), "yaml: line " + std::to_string(c.line) + ": could not find expected ':'") << c.in;
  }
  // Still fine: continuation lines of a value, explicit keys, flow
  // mappings, a space before the colon, a colon inside a plain key, CRLF.
  struct Fine {
    const char* in;
    const char* json;
  } fine[] = {
      {"a: 1\n  b\nc: 2", R"({"a":"1 b","c":2})"},
      {"a:\n  b\n  c\n", R"({"a":"b c"})"},
      {"a: 1\n? x\n", R"({"a":1,"x":null})"},
      {"?\n  b\n: 1\n", R"({"b":1})"},
      {"{a, b}\n", R"({"a":null,"b":null})"},
      {"a: 1\nb :\n'c' : 2\n\"d\": 3\n", R"({"a":1,"b":null,"c":2,"d":3})"},
      {"\xef\xbb\xbf" "a:b: 1\n&k c: !!str 2 # x\n", R"({"a:b":1,"c":"2"})"},
      {"a: 1\r\nb:\r\n  - x\r\n", R"({"a":1,"b":["x"]})"},
  };
  for (const auto& c : fine) {
    auto r = ParseYAML(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    // Going through JSON checks order, key text and types in one string: c comes out as "2" with
    // quotes because of its !!str tag, while a plain 2 has none.
    EXPECT_EQ(ToJSON(*r).value(), c.json) << c.in;
  }

  // An alias bomb is refused instead of expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Ten further levels, b to k, each list the level before ten times. With the 10 items of a, k
  // alone would expand to 10^11 scalars, so the reader must give up before building it.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // c - 1 is an int, which cannot be appended to a std::string with +, hence the cast back to
    // char. For c = 'b' the line becomes "b: &b [*a, *a, ...]".
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(ParseYAML(bomb).error().Text(), "yaml: document contains excessive aliasing");
  // Text without any content is a null value, not an error.
  EXPECT_TRUE(ParseYAML("").value().IsNull());
  EXPECT_TRUE(ParseYAML("# only a comment\n").value().IsNull());
  auto docs = ParseYAMLAll("---\na: 1\n---\nb: 2\n...\n--- 3\n").value();
  // The "..." line closes the second document without starting another, and "--- 3" carries its
  // content on the marker line, so the count is three.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1]["b"], Value(2));
  EXPECT_EQ(docs[2], Value(3));
  // Only the first document is read; a broken later one does not matter.
  EXPECT_EQ(ParseYAML("a: 1\n---\nb: [\n").value()["a"], Value(1));
}

// The marks of v and w and of everything inside them, side by side.
void ExpectSameMarks(const Value& v, const Value& w, const std::string& where) {
  EXPECT_EQ(v.mark().line, w.mark().line) << where;
  EXPECT_EQ(v.mark().column, w.mark().column) << where;
  // Below this point w is read as the same kind as v, so differing kinds must stop here. The
  // caller's equality check reports such a difference.
  if (v.kind() != w.kind()) return;
  if (v.IsSequence() && v.size() == w.size())
    for (size_t i = 0; i < v.size(); ++i) ExpectSameMarks(v[i], w[i], where + "[" + std::to_string(i) + "]");
  if (v.IsMapping() && v.size() == w.size()) {
    // Entries are paired by position, not by key. Equality ignores order, but a swapped pair of
    // entries shows up here through its different marks.
    auto a = v.AsMapping().begin();
    for (const auto& e : w.AsMapping()) {
      ExpectSameMarks(a->key, e.key, where + "." + ToText(e.key) + "(key)");
      ExpectSameMarks(a->value, e.value, where + "." + ToText(e.key));
      ++a;
    }
  }
}

// Runs of one-line entries skip the scanner; whatever stands around them
// (block and quoted scalars, flow collections, lines continuing an entry,
// comments, other documents, broken lines), the values, marks and errors
// are those of the scanner's own reading.
TEST(YAMLRead, EntryRunsReadAsTheScannerReadsThem) {
  // Each document places a run of entries next to something that can change its meaning, such as a
  // block scalar header above it, a deeper line below it, or an indicator missing its space.
  const std::vector<std::string> docs = {
      "rules:\n  - DOMAIN,a.example,P\n  - DOMAIN-SUFFIX,b.example,P\n  - MATCH,DIRECT\n",
      "rules:\n- a,b\n- 1\n- true\n- null\n- 0x1F\n- 1.5\n- a:b\n- 2001:db8::/32\n",
      "k: |\n  - a,b\n  - c,d\n  - e,f\n",
      "k: >\n  - a,b\n  - c,d\n  - e,f\n",
      "k: \"x\n  - a,b\n  - c,d\n  - e,f\"\n",
      "k: [\n  - a,b\n  - c,d\n  - e\n]\n",
      "k: [a,\n  - a\n  - c\n  - e]\n",
      "- foo\n  - a,b\n  - c,d\n  - e,f\n",
      "k: foo\n  - a,b\n  - c,d\n  - e,f\n",
      "- a,b\n- c,d\n- e,f\n  g\n",
      "- a,b\n- c,d\n- e,f\n\n  g\n",
      "- a\n- b\n# c\n- d\n- e\n",
      "- a\n- b\n- c\n-d\n- e\n- f\n",
      "rules:\n  - a\n  - b\n  - c\nrules:\n  - d\n",
      "rules:\n  - a\n  - b\n  - c\n bad\n",
      "a:\n  - x\n  - y\n  - z\n b: 1\n",
      "- - a\n  - b\n  - c\n- d\n",
      "x:\n  y:\n    - a\n    - b\n    - c\n  z:\n  - d\n  - e\n  - f\n",
      "---\n- a\n- b\n- c\n---\n- d\n- e\n- f\n",
      "- a\n- b\n- c\n---\nk: [\n",
      "- a\n- b\n- c\r\n- d\n- e\n",
      "- a\n- b\n- c\n- ZARVO-CONDENSED-RUN-0\n- e\n",
      "- a\n- b\n- c\n- d:\n- e\n",
      "\xef\xbb\xbf- a\n- b\n- c\n",
      "k: &x\n  - a\n  - b\n  - c\nj: *x\n",
      "- a\n- b\n- c",
      "- a\n  - b\n  - c\n  - d\n",
      "? - a\n  - b\n  - c\n: v\n",
  };
  // Random documents from lines of every sort at a few indents.
  std::vector<std::string> all = docs;
  // Lines are joined without regard to sense, so quotes and brackets may stay open over later runs
  // and many documents are broken. Both readings must then fail with the same text.
  const std::vector<std::string> forms = {
      "- a,b",  "- c",    "- 1",  "- x:y",   "- k: v", "k:",     "k: |", "k: >",
      "k: \"q", "q\"",    "[",    "]",       "- [a,",  "b]",     "# c",  "",
      "---",    "- &a x", "- *a", "- \"s\"", "-",      "  more", "- e:", "k: v"};
  // The fixed seed and plain use of % give the same documents on any platform; the standard
  // distributions may differ between libraries.
  std::mt19937 rng(20261219u);
  for (int d = 0; d < 1500; ++d) {
    std::string doc;
    // 2 to 31 rounds per document. About a third add a run of 2 to 7 entries at one shared indent
    // of 0, 2 or 4 spaces; the others add a single line from forms.
    for (int n = 2 + static_cast<int>(rng() % 30); n > 0; --n) {
      const bool run = rng() % 3 == 0;
      const std::string indent(2 * (rng() % 3), ' ');
      for (int k = run ? 2 + static_cast<int>(rng() % 6) : 1; k > 0; --k)
        doc +=
            indent + (run ? "- e" + std::to_string(rng() % 100) + ",P" : forms[rng() % forms.size()]) + "\n";
    }
    all.push_back(doc);
  }
  size_t read = 0;
  for (const auto& doc : all) {
    YAMLReadOptions scanner, runs;
    // The two readings differ in this option alone: 0 gives the scanner's own reading that serves
    // as the reference, and 2 lets even very short runs take the other path.
    scanner.min_condensed_run = 0;
    runs.min_condensed_run = 2;
    // Both entry points are compared, because they can disagree on one text: a broken second
    // document fails ParseYAMLAll but leaves ParseYAML's result alone.
    for (bool every : {false, true}) {
      // A single document is wrapped in a vector of one, so the checks below need only one form.
      auto read_with = [&](const YAMLReadOptions& o) -> Result<std::vector<Value>> {
        if (every) return ParseYAMLAll(doc, o);
        auto r = ParseYAML(doc, o);
        if (!r) return Fail(r.error());
        return std::vector<Value>{std::move(*r)};
      };
      const auto want = read_with(scanner);
      const auto got = read_with(runs);
      // The message is built only when the check fails. Exactly one side then holds an error, and
      // the condition picks that side.
      ASSERT_EQ(got.has_value(), want.has_value())
          << doc << (want ? got.error().Text() : want.error().Text());
      if (!want) {
        EXPECT_EQ(got.error().Text(), want.error().Text()) << doc;
        continue;
      }
      // Counts successful comparisons, at most two per document.
      ++read;
      ASSERT_EQ(got->size(), want->size()) << doc;
      for (size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*got)[i], (*want)[i]) << doc;
        ExpectSameMarks((*got)[i], (*want)[i], doc);
      }
    }
  }
  // Guards against a test that only compares errors. With 28 fixed and 1500 random documents, more
  // than 382 readings must have succeeded.
  EXPECT_GT(read, all.size() / 4);
  // A long list is read with its marks.
  std::string list = "rules:\n";
  for (int i = 0; i < 1000; ++i) list += "  - DOMAIN-SUFFIX,s" + std::to_string(i) + ".example,P\n";
  auto v = ParseYAML(list).value();
  ASSERT_EQ(v["rules"].size(), 1000u);
  EXPECT_EQ(v["rules"][999], Value("DOMAIN-SUFFIX,s999.example,P"));
  EXPECT_EQ(v["rules"][500].mark().line, 502u);
  EXPECT_EQ(v["rules"][500].mark().column, 5u);
}

TEST(YAMLWrite, BlockStyleAndQuoting) {
  Mapping m;
  m.Set("name", Value("HK 01"));
  m.Set("port", Value(443));
  m.Set("ratio", Value(1.5));
  // Floats must stay floats when read back, so 1e6 is written with its exponent and 2.0 below
  // keeps its ".0".
  m.Set("big", Value(1e6));
  m.Set("whole", Value(2.0));
  m.Set("udp", Value(true));
  m.Set("none", Value());
  // Strings that the reader would take for a bool or an int get quotes. "yes" is quoted as well,
  // although this reader takes a plain yes for a string.
  m.Set("looks-bool", Value("true"));
  m.Set("looks-int", Value("123"));
  m.Set("old-bool", Value("yes"));
  m.Set("empty", Value(""));
  m.Set("colon", Value("a: b"));
  m.Set("dash", Value("- x"));
  m.Set("hash", Value("a #b"));
  m.Set("tab", Value("a\tb"));
  m.Set("lead", Value(" x"));
  m.Set("quote", Value("it's"));
  m.Set("star", Value("*"));
  // The text has no final newline, so the block header needs "-" to keep the reader from adding
  // one.
  m.Set("multi", Value("l1\nl2"));
  m.Set("alpn", Value(Sequence{Value("h2"), Value("http/1.1")}));
  m.Set("list", Value(Sequence{Value(Mapping{{Value("a"), Value(1)}, {Value("b"), Value(2)}}), Value(Sequence{})}));
  // The second key is an integer and is written without quotes; a string key "1" would have to be
  // quoted to read back as a string.
  m.Set("opts", Value(Mapping{{Value("path"), Value("/")}, {Value(1), Value(Mapping{})}}));
  m.Set("inf", Value(-HUGE_VAL));
  // Unquoted, this key would be read back as a merge, and its string value would be refused.
  m.Set("<<", Value("not a merge"));
  m.Set("nel", Value("a\u0085b"));
  const char* want = R"(name: HK 01
port: 443
ratio: 1.5
big: 1e+06
whole: 2.0
udp: true
none: null
looks-bool: "true"
looks-int: "123"
old-bool: "yes"
empty: ""
colon: 'a: b'
dash: '- x'
hash: 'a #b'
tab: "a\tb"
lead: ' x'
quote: it's
star: '*'
multi: |-
    l1
    l2
alpn:
    - h2
    - http/1.1
list:
    - a: 1
      b: 2
    - []
opts:
    path: /
    1: {}
inf: -.inf
"<<": not a merge
nel: "a\u0085b"
)";
  std::string out = ToYAML(Value(m));
  EXPECT_EQ(out, want);
  // What was written reads back as the same value.
  Value back = ParseYAML(out).value();
  // Equality ignores entry order, so the order is covered by the text comparison above and this
  // line covers content and types.
  EXPECT_TRUE(back == Value(m));

  // A sequence at the top level starts at column 0 whatever the indent.
  EXPECT_EQ(ToYAML(Value(m)["alpn"], {.indent = 2}), "- h2\n- http/1.1\n");
  EXPECT_EQ(ToYAML(Value("plain")), "plain\n");
  EXPECT_EQ(ToYAML(Value(Sequence{Value(1), Value("a,b"), Value(Mapping{{Value("k"), Value("v")}})}), {.flow = true}),
            "[1, 'a,b', {k: v}]\n");
  // The block header records the trailing newlines: "|" for one, "|+" for more, "|-" for none. A
  // string that is only a newline is quoted instead.
  EXPECT_EQ(ToYAML(Value("tail\n")), "|\n    tail\n");
  EXPECT_EQ(ToYAML(Value("keep\n\n")), "|+\n    keep\n\n");
  EXPECT_EQ(ToYAML(Value("\n")), "\"\\n\"\n");
  // The second item puts more text after the string, so its trailing newlines must survive in the
  // middle of a document and not just at the end.
  for (const char* s : {"keep\n\n", "\n", "\nlead", " x\ny", "a\n\nb\n"})
    EXPECT_EQ(ParseYAML(ToYAML(Value(Sequence{Value(s), Value(1)}))).value()[0], Value(s)) << s;
  // These two bytes are not valid UTF-8, so they cannot be written as YAML text and are given as
  // base64 with the !!binary tag.
  EXPECT_EQ(ToYAML(Value(std::string("\xff\xfe"))), "!!binary //4=\n");
}

// Words of letters, digits and ".,-_/" that start with a letter take a short
// road in block context; what it writes is what the full checks write.
TEST(YAMLWrite, PlainWords) {
  struct Case {
    const char* word;
    const char* block;
  };
  // "nulls" and "Yes2" begin with reserved words but are not reserved themselves, so only
  // whole-word matches may be quoted.
  const Case cases[] = {
      {"DOMAIN-SUFFIX,s1.example.net,P", "DOMAIN-SUFFIX,s1.example.net,P"},
      {"http/1.1", "http/1.1"},
      {"a_b", "a_b"},
      {"x", "x"},
      {"Null", "\"Null\""},
      {"TRUE", "\"TRUE\""},
      {"false", "\"false\""},
      {"Off", "\"Off\""},
      {"y", "\"y\""},
      {"yes", "\"yes\""},
      {"nulls", "nulls"},
      {"Yes2", "Yes2"},
  };
  Sequence all;
  for (const Case& c : cases) {
    EXPECT_EQ(ToYAML(Value(c.word)), std::string(c.block) + "\n") << c.word;
    // The word is tried as a key too, since keys need the same quoting as values to keep their
    // type.
    EXPECT_EQ(ToYAML(Value(Mapping{{Value(c.word), Value(1)}})), std::string(c.block) + ": 1\n") << c.word;
    all.emplace_back(c.word);
  }
  // Inside a flow collection a comma still needs quotes.
  EXPECT_EQ(ToYAML(Value(Sequence{Value("a,b"), Value("ab")}), {.flow = true}), "['a,b', ab]\n");
  EXPECT_TRUE(ParseYAML(ToYAML(Value(all))).value() == Value(all));
}

TEST(JSON, ReadAndWrite) {
  auto v = ParseJSON(R"({"b": 1, "a": [true, null, 1.5, "x\u00e9", -3, 18446744073709551615], "c": {}, "b": 2})");
  ASSERT_TRUE(v) << v.error().Text();
  const Mapping& m = v->AsMapping();
  // Four members give three entries, because b occurs twice.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entries()[0].key, Value("b"));
  EXPECT_EQ((*v)["b"], Value(2));  // the last duplicate wins, at the first place
  EXPECT_EQ((*v)["a"][5], Value(UINT64_MAX));
  EXPECT_EQ((*v)["a"][3], Value("xé"));
  EXPECT_EQ(ToJSON(*v).value(), R"({"b":2,"a":[true,null,1.5,"xé",-3,18446744073709551615],"c":{}})");
  // Sorting applies to the output only and moves a before b. The empty object stays "{}" without a
  // line break inside.
  EXPECT_EQ(ToJSON(*v, {.indent = "  ", .sort_keys = true}).value(),
            "{\n  \"a\": [\n    true,\n    null,\n    1.5,\n    \"xé\",\n    -3,\n    18446744073709551615\n  ],\n"
            "  \"b\": 2,\n  \"c\": {}\n}");

  auto f = ParseJSON(R"({"port": 443})", {.numbers_as_float = true}).value();
  EXPECT_TRUE(f["port"].IsFloat());
  // GetInt accepts a float that holds a whole number, so callers can read a port in either number
  // mode.
  EXPECT_EQ(f["port"].GetInt().value(), 443);

  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value(2.0), "2"},
      {Value("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {Value(std::string("\x01\n\"\\\xff\xe2\x80\xa8", 8)), R"("\u0001\n\"\\\ufffd\u2028")"},
  };
  // The floats sit on both sides of the points where the form changes: 1e20 is written out and
  // 1e21 is not, 0.000001 is written out and 1e-7 is not.
  for (const auto& c : cases) EXPECT_EQ(ToJSON(c.v).value(), c.want);
  EXPECT_EQ(ToJSON(Value(std::nan(""))).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(ToJSON(Value("<>"), {.escape_html = false}).value(), "\"<>\"");
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  }
}

TEST(Value, TypedGettersAndPrinting) {
  Value v = Y("port: 443\nname: x\nratio: 2.0\nhalf: 0.5\nneg: -1\nlong: abcdefghijklmnop\n");
  EXPECT_EQ(v["port"].GetInt().value(), 443);
  EXPECT_EQ(v["ratio"].GetInt().value(), 2);
  EXPECT_EQ(v["half"].GetInt().error().Text(), "line 4: cannot unmarshal !!float `0.5` into int");
  EXPECT_EQ(v["name"].GetInt().error().Text(), "line 2: cannot unmarshal !!str `x` into int");
  // Texts over 10 bytes are cut to 7 and "..."; this one has 16.
  EXPECT_EQ(v["long"].GetBool().error().Text(), "line 6: cannot unmarshal !!str `abcdefg...` into bool");
  EXPECT_EQ(v["neg"].GetUint().error().Text(), "line 5: cannot unmarshal !!int `-1` into uint64");
  EXPECT_EQ(v["port"].GetFloat().value(), 443.0);
  EXPECT_EQ(v["name"].GetString().value(), "x");
  EXPECT_EQ(v["port"].TypeTag(), "!!int");
  EXPECT_EQ(v["name"].KindName(), "string");

  Value doc = Y("b: [1, x]\na: {k: null}\n");
  // Printing sorts the keys, so a comes before b although the document has them the other way
  // round.
  EXPECT_EQ(text::Sprintf("%v", doc), "map[a:map[k:<nil>] b:[1 x]]");
  EXPECT_EQ(text::Sprintf("%T %T %T", doc, doc["b"], doc["b"][0]), "map[string]interface {} []interface {} int");
  EXPECT_EQ(ToText(Value(1e6)), "1e+06");
  // ToText drops the ".0" that the YAML writer keeps, so its output does not tell 2.0 from 2.
  EXPECT_EQ(ToText(Value(2.0)), "2");
  // An integer and a float are never equal, even for the same number, while signedness and entry
  // order make no difference.
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(uint64_t{5}) == Value(5));
  EXPECT_TRUE(Value(Mapping{{Value("a"), Value(1)}, {Value("b"), Value(2)}}) ==
              Value(Mapping{{Value("b"), Value(2)}, {Value("a"), Value(1)}}));
}

// Every escaped character at every place of a run long enough to be read in
// blocks: the block reads must stop exactly at it.
TEST(QuoteJSON, EscapesAtEveryPlaceOfALongRun) {
  struct Case {
    std::string in, html, plain;  // the escape with and without HTML escaping
  };
  const std::vector<Case> cases{
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\xff", "\\ufffd", "\\ufffd"},
  };
  for (const Case& c : cases) {
    // The filler adds up to 40 letters at each step, so the total length stays the same and only
    // the place of the escape moves, from the very start (0) to the very end (40).
    for (size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      EXPECT_EQ(QuoteJSON(before + c.in + after), "\"" + before + c.html + after + "\"") << at;
      // Only <, > and & differ between the two forms. The bytes 0x7f and é pass unchanged in both,
      // and U+2028 is escaped in both.
      EXPECT_EQ(QuoteJSON(before + c.in + after, false), "\"" + before + c.plain + after + "\"") << at;
    }
  }
  // A literal longer than the writer's own buffer.
  const std::string big(10000, '<');
  // Each "<" grows to six bytes, so the literal is 60002 bytes long with its quotes.
  std::string want = "\"";
  for (size_t i = 0; i < big.size(); ++i) want += "\\u003c";
  EXPECT_EQ(QuoteJSON(big), want + "\"");
}

}  // namespace
}  // namespace zarvo::value
