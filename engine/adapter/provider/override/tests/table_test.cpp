// The language as one table: an expression, an input mapping in YAML, and
// either the expected result in YAML or the exact error text.
//
// Modes:
//   kProgram  the text is compiled as an override expression and applied to
//             the input mapping; the expectation is the mapping afterwards.
//   kStream   the text is compiled as one value expression and evaluated on
//             the input; the expectation is the sequence of its results.
#include <gtest/gtest.h>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/value/yaml.h"

namespace zarvo::override {
namespace {

enum Mode { kProgram, kStream };

// One row, filled by aggregate initialization, so the field order is part of how the tables are
// written. Success rows give four initializers and leave error at its default; failing rows use
// ERR to fill the last two.
struct Case {
  Mode mode;
  const char* expr;
  const char* input;     // YAML
  // In kStream this is a sequence even when there is one result. `[1]` means one result, `[]`
  // means the stream was empty, and `[[]]` means one result that is itself an empty list.
  const char* expected;  // YAML, or nullptr when an error is expected
  // Read only when expected is null, and then it must be set, because the whole message is
  // compared, column number included.
  const char* error = nullptr;
};

// Structural comparison that tells integers from floats and ignores key order.
bool Same(const Value& a, const Value& b) {
  auto r = overrideEqual(a, b);
  // A comparison that itself fails counts as different. The row then fails with both values
  // printed, and the empty result is not dereferenced.
  return r && *r;
}

// Used only in failure messages, where flow style keeps a nested value compact.
std::string Show(const Value& v) { return value::ToYAML(v, {.indent = 2, .flow = true}); }

// The ASSERT macros return from the enclosing function, so this must return void. A failed ASSERT
// gives up on the current row only; the loop in the calling TEST goes on to the next one.
void RunCase(const Case& c) {
  // A whole table runs inside one TEST and its failures all point at lines in this function, so
  // the expression text is what identifies the failing row.
  SCOPED_TRACE(std::string("expr: ") + c.expr);
  auto input = value::ParseYAML(c.input);
  // The input has to parse even when the row expects a compile error, which is why such rows still
  // carry `{}`.
  ASSERT_TRUE(input) << input.error().Text();
  if (c.mode == kProgram) {
    // Checked before AsMapping, since a program is applied to a mapping and not to an arbitrary
    // value.
    ASSERT_TRUE(input->IsMapping());
    auto e = NewOverrideExpr(c.expr);
    value::Mapping m = input->AsMapping();
    // Collects compile errors and apply errors alike, so a row does not say which stage fails. `.a
    // = 1 $` is rejected by the lexer, while `.a = (.l[])` can fail only once the input shows that
    // .l holds two elements.
    std::optional<Error> err;
    if (!e)
      err = e.error();
    else
      err = e->Apply(m);
    // A null expectation means failure is required. If the program succeeds anyway, the message
    // prints the mapping it produced.
    if (c.expected == nullptr) {
      ASSERT_TRUE(err.has_value()) << "no error; result " << Show(Value(m));
      // Only the message is compared. What a failed Apply leaves in the mapping is not part of the
      // expectation.
      EXPECT_EQ(err->Text(), c.error);
      return;
    }
    ASSERT_FALSE(err.has_value()) << err->Text();
    auto want = value::ParseYAML(c.expected);
    ASSERT_TRUE(want) << want.error().Text();
    EXPECT_TRUE(Same(Value(m), *want)) << "got " << Show(Value(m)) << " want " << Show(*want);
    return;
  }
  auto node = parseOverrideValueExpr(c.expr, 0);
  // Built anew for each row from default limits, so the work of one row does not count against the
  // next. The row that repeats a string 10000000 times has to fit within these defaults.
  Budget budget{Limits{}};
  // A parse error is rewrapped as a failed stream, so parse and evaluation errors go through the
  // same check below. The explicit Result<Stream> gives both arms of the conditional one type. The
  // borrowed input is a local of this function and is still alive when the results are read.
  Result<Stream> out = node ? evalStream(**node, Borrow(*input), budget) : Result<Stream>(Fail(node.error()));
  if (c.expected == nullptr) {
    ASSERT_FALSE(out.has_value()) << "no error";
    EXPECT_EQ(out.error().Text(), c.error);
    return;
  }
  ASSERT_TRUE(out) << out.error().Text();
  value::Sequence got;
  // Gathers the results in the order they were produced, so the comparison covers their order and
  // number as well as their values. An empty stream leaves an empty sequence, which matches `[]`.
  for (const Item& it : *out) got.push_back(*it);
  auto want = value::ParseYAML(c.expected);
  ASSERT_TRUE(want) << want.error().Text();
  EXPECT_TRUE(Same(Value(got), *want)) << "got " << Show(Value(got)) << " want " << Show(*want);
}

// Expands to two initializers, null for expected and the text for error, so it must come last in a
// row. It is a macro because a function call could supply only one of them.
#define ERR(text) nullptr, text

const Case kLexer[] = {
    {kProgram, "", "{}", ERR("expression is empty")},
    {kProgram, " \t\n ", "{}", ERR("expression is empty")},
    {kProgram, "# only a comment", "{}", ERR("expression is empty")},
    {kProgram, ".a = 1 # comment\n.b = 2", "{}", "{a: 1}"},
    {kProgram, "'a'", "{}", ERR(R"(unexpected '\'' at column 1)")},
    {kProgram, ". ! 1", "{}", ERR("unexpected '!' at column 3")},
    {kProgram, ".a = 1 $", "{}", ERR("unexpected '$' at column 8")},
    {kProgram, "\x01", "{}", ERR(R"(unexpected '\x01' at column 1)")},
    {kProgram, ".\xD7", "{}", ERR("unexpected '\u00d7' at column 2")},
    {kProgram, "\\", "{}", ERR(R"(unexpected '\\' at column 1)")},
    {kStream, ".\xC0\xFF", "{\"\xC0\xFF\": 1}", "[1]"},
    {kStream, ".a != 1", "{a: 2}", "[true]"},
    {kStream, ".udp-over-tcp", "{udp-over-tcp: true}", "[true]"},
    {kStream, ".key-1", "{key-1: x}", "[x]"},
    {kStream, ".a - 1", "{a: 3}", "[2]"},
    {kStream, "1.2.3", "{}", ERR(R"(column 4: unexpected ".")")},
    {kStream, "1.", "{}", "[1.0]"},
    {kStream, "0xFF, 0xfE, 0x1e, -0x10", "{}", "[255, 254, 30, -16]"},
    {kStream, "0x", "{}", ERR(R"(column 1: invalid number "0x")")},
    {kStream, "-0x", "{}", ERR(R"(column 2: invalid number "-0x")")},
    {kStream, ".名字", "{}", ERR(R"(unexpected '\u0090' at column 3)")},
    {kStream, ".\"名字\"", "{名字: 1}", "[1]"},
    {kStream, "\xA0.a\x85", "{a: 1}", "[1]"},
    {kStream, "1e3", "{}", "[1000.0]"},
    {kStream, "9223372036854775807, -9223372036854775808", "{}", "[9223372036854775807, -9223372036854775808]"},
    {kStream, "9223372036854775808", "{}", ERR(R"(column 1: invalid number "9223372036854775808")")},
    {kStream, "1e", "{}", ERR(R"(column 1: invalid number "1e")")},
    {kStream, "1e400", "{}", ERR(R"(column 1: invalid number "1e400")")},
    {kStream, R"("a\tb")", "{}", R"(["a\\tb"])"},
    {kStream, R"("a\"b", "a\\b", "a\nb", "\u0041")", "{}", R"(["a\"b", "a\\b", "a\nb", "\\u0041"])"},
    {kProgram, R"("abc)", "{}", ERR("unterminated string at column 1")},
    {kProgram, R"(.a = "abc\")", "{}", ERR("unterminated string at column 6")},
};

// Pipe binds tighter than comma: `.x, .y | .z` means `.x, (.y | .z)` and gives 1, 2. An
// assignment's right side stops before a bare `or`, so `.a = .b or .c` fails at column 9 and needs
// parentheses. Function arguments may be split by `;` or `,`. Parentheses inside nested quotes
// still count when the end of an interpolation is sought, so `"x\("(")"` is unterminated while
// `"x\("(" + ")")"` gives `x()`. Errors inside an interpolation carry two columns: the outer one
// for the string, the inner one counted from the start of the embedded text.
const Case kParser[] = {
    // Statements and pipes.
    {kProgram, ".a = 1 | .b = 2", "{}", "{a: 1, b: 2}"},
    {kProgram, ". | .b = 2", "{a: 1}", "{a: 1, b: 2}"},
    {kProgram, ".a = .b or .c", "{}", ERR(R"(column 9: unexpected "or")")},
    {kProgram, ".a = (.b or .c)", "{b: false}", "{a: false, b: false}"},
    {kStream, ".x, .y | .z", "{x: 1, y: {z: 2}}", "[1, 2]"},
    {kStream, "[.x, (.y, .z)]", "{x: 1, y: 2, z: 3}", "[[1, 2, 3]]"},
    {kStream, "sub(\"a\"; \"b\")", "{}", ERR("sub requires string input")},
    {kStream, ".s | (sub(\"a\"; \"b\"), sub(\"a\", \"b\"))", "{s: aa}", "[bb, bb]"},
    {kStream, "-.a", "{}", ERR("column 1: unary '-' is only supported for number literals")},
    {kStream, "-(1)", "{}", ERR("column 1: unary '-' is only supported for number literals")},
    {kStream, "--1", "{}", ERR("column 1: unary '-' is only supported for number literals")},
    {kStream, "3 - -2", "{}", "[5]"},
    {kStream, ".a[-1]", "{a: [1, 2]}", "[2]"},
    {kStream, ".a[b]", "{a: {b: 3}}", "[3]"},
    {kStream, "..a", "{a: 4}", "[4]"},
    {kStream, ".a[1.5]", "{}", ERR(R"(column 4: invalid array index "1.5")")},
    {kStream, ".a[-1.5]", "{}", ERR(R"(column 4: invalid array index "-1.5")")},
    {kStream, ".a[0x1]", "{}", ERR(R"(column 4: invalid array index "0x1")")},
    {kStream, ".a[1e2]", "{}", ERR(R"(column 4: invalid array index "1e2")")},
    {kStream, ".a[99999999999999999999]", "{}", ERR(R"(column 4: invalid array index "99999999999999999999")")},
    {kProgram, "del()", "{}", ERR("column 5: expected path starting with '.'")},
    {kProgram, "del(.)", "{}", ERR("column 7: del(.) cannot be represented by a mapping override")},
    {kProgram, ". | del(.a)", "{}", ERR(R"(column 5: unknown function "del")")},
    {kProgram, "(select(.a)) = 1", "{}", ERR("column 14: conditional assignment must select a path")},
    {kProgram, "(.a | select(. == 1)) = 2", "{a: 1}", "{a: 2}"},
    {kStream, "true(1)", "{}", ERR(R"(column 5: unexpected "(")")},
    {kStream, "foo(1 +)", "{}", ERR("column 8: expected value")},
    {kStream, "foo", "{}", ERR(R"(column 1: unknown function "foo")")},
    {kStream, "\"a\\(.b\"", "{}", ERR("column 1: unterminated interpolation")},
    {kStream, R"~("x\(\"(\")")~", "{}", ERR("column 1: unterminated interpolation")},
    {kStream, R"~("x\(\"(\" + \")\")")~", "{}", R"~(["x()"])~"},
    {kStream, R"~("\(.a)")~", "{a: 1}", R"(["1"])"},
    {kStream, R"~("<\(.a)>")~", "{a: 1}", R"(["<1>"])"},
    {kStream, R"("")", "{}", R"([""])"},
    {kStream, "[1,]", "{}", ERR("column 4: expected value")},
    {kStream, "{\"a\": 1,}", "{}", ERR("column 9: expected quoted map key")},
    {kStream, "length(1,)", "{}", ERR("column 10: expected value")},
    // Every row of the error table, with its column.
    {kProgram, ".a = 1 .b", "{}", ERR(R"(column 8: unexpected ".")")},
    {kProgram, ".a = 1 |", "{}", ERR("column 9: expected expression after pipe")},
    {kProgram, "del .a", "{}", ERR("column 5: expected '(' after del")},
    {kProgram, "del(.a 1)", "{}", ERR("column 8: expected ')' after del arguments")},
    {kProgram, "(select .a) = 1", "{}", ERR("column 9: expected '(' after select")},
    {kProgram, "(select(.a 1)) = 1", "{}", ERR("column 12: expected ')' after select condition")},
    {kProgram, "(.a 1) = 1", "{}", ERR("column 5: expected ')' after assignment path")},
    {kProgram, "(a) = 1", "{}", ERR("column 2: expected path starting with '.'")},
    {kProgram, ".a. = 1", "{}", ERR("column 5: expected field name after '.'")},
    {kStream, ".a[,]", "{}", ERR("column 4: expected field name or array index")},
    {kStream, ".a[-x]", "{}", ERR("column 5: expected array index after '-'")},
    {kStream, ".a[1 2]", "{}", ERR("column 6: expected ']' after path index")},
    {kStream, ".a[\"k\" 2]", "{}", ERR("column 8: expected ']' after path index")},
    {kStream, R"~("a\(.b +)")~", "{}", ERR("column 1: invalid interpolation: column 5: expected value")},
    {kStream, R"~("a\(.b 1)")~", "{}", ERR(R"(column 1: invalid interpolation: column 4: unexpected "1")")},
    {kStream, R"~("a\('x)")~", "{}", ERR(R"(column 1: invalid interpolation: unexpected '\'' at column 1)")},
    {kStream, "length(1 2)", "{}", ERR("column 10: expected ')' after function arguments")},
    {kStream, "(1 2)", "{}", ERR("column 4: expected ')'")},
    {kStream, "[1 2]", "{}", ERR("column 4: expected ']' after array")},
    {kStream, "{a: 1}", "{}", ERR("column 2: expected quoted map key")},
    {kStream, "{\"a\" 1}", "{}", ERR("column 6: expected ':' after map key")},
    {kStream, "{\"a\": 1 2}", "{}", ERR("column 9: expected '}' after map")},
    {kStream, ")", "{}", ERR("column 1: expected value")},
};

// With a comma on the right of a pipe, each branch runs over all inputs before the next starts,
// giving A1, B1, A2, B2. For `//`, each null or false on the left is replaced by the full right
// side: `(null, 1, false) // (7, 8)` gives 7, 8, 1, 7, 8. Interpolation takes the first result, or
// empty text if there is none, so `\(.l[])` over [1, 2] adds just `1`. A map literal drops a key
// whose value is empty and keeps the last of several. `.m[]` visits keys in sorted order, B before
// a.
const Case kStreams[] = {
    {kProgram, ".a = [.x, .y]", "{x: 1, y: 2}", "{a: [1, 2], x: 1, y: 2}"},
    {kProgram, ".a = (.l[])", "{l: [1, 2]}", ERR("expression produced 2 results; collect them with [...]")},
    {kStream, ".l[] | (.x, .y)", "{l: [{x: A1, y: A2}, {x: B1, y: B2}]}", "[A1, B1, A2, B2]"},
    {kStream, ".s | .a[]", "{s: str}", "[null]"},
    {kStream, ".a[]", "{}", "[]"},
    {kStream, ".l[-1], .l[5], .l[-5]", "{l: [1, 2]}", "[2, null, null]"},
    {kStream, ".m[]", "{m: {a: 1, B: 2}}", "[2, 1]"},
    {kStream, "{\"a\": .none[], \"b\": (1, 2)}", "{}", "[{b: 2}]"},
    {kStream, R"~("x\(.none[])y\(null)\(.l)\(.l[])")~", "{l: [1, 2]}", R"(["xynull- 1\n- 21"])"},
    {kStream, "false and .x, null and .x", "{}", "[false, false]"},
    {kStream, "(true, false) or (.y, .y)", "{y: 1}", "[true, true, true]"},
    {kStream, "(null, 1, false) // (7, 8)", "{}", "[7, 8, 1, 7, 8]"},
    {kStream, ".none[] // 3", "{}", "[3]"},
    {kStream, ".a += .none[]", "{a: 1}", "[{a: 1}]"},
    {kStream, ".a = .none[]", "{a: 1}", "[{a: 1}]"},
    {kStream, ".l[] |= select(. > 1)", "{l: [1, 2]}", "[{l: [1, 2]}]"},
    {kStream, ".l[] |= . * 2", "{l: [1, 2]}", "[{l: [2, 4]}]"},
    {kStream, ".x = 5 | .x", "{x: 1}", "[5]"},
    {kStream, ".a.b = 1", "{}", "[{a: {b: 1}}]"},
    {kStream, ".a[-1] = 1", "{}", ERR("update .a[-1]: array index -1 is out of range")},
    {kStream, ".a += \"x\"", "{a: {}}", ERR("update .a: cannot add mapping and !!str")},
    {kStream, "[.l[] | . + 1]", "{l: [1, 2]}", "[[2, 3]]"},
    {kStream, "\"\\(1.5) \\(1e6) \\(1e-7) \\(100000.0) \\(true)\"", "{}", R"(["1.5 1e+06 1e-07 100000 true"])"},
    {kStream, "\"\\(1.0 / 0) \\(-1.0 / 0) \\(0.0 / 0)\"", "{}", R"(["+Inf -Inf NaN"])"},
};

// Null on the left acts as an identity, so `null - 5` is 5, yet `5 + null` is an error. `/` gives
// a float even for 6 / 3. `+` on mappings replaces nested values and `*` merges them. `==` matches
// "1" with 1 but not 1 with 1.0. Modulo by integer zero fails, while `7.0 % 0` gives NaN, checked
// here as text through interpolation. Integers wrap: 4611686018427387904 * 4 is 2^64, which
// becomes 0. The unsigned input 18446744073709551615 behaves as the largest signed value, so
// adding 1 wraps to the smallest.
const Case kOperators[] = {
    {kStream, "1 + 2, 1 + 2.0, 7 / 2, 6 / 3", "{}", "[3, 3.0, 3.5, 2.0]"},
    {kStream, "7 % 3, -7 % 3, 7.5 % 2", "{}", "[1, -1, 1.5]"},
    {kStream, "7 % 0", "{}", ERR("cannot modulo by zero")},
    {kStream, "\"\\(7.0 % 0)\"", "{}", R"([NaN])"},
    {kStream, "null + 5, null - 5, \"a\" + null", "{}", "[5, 5, a]"},
    {kStream, "5 + null", "{}", ERR("operator + cannot be used with !!int and !!null")},
    {kStream, "\"a\" + 1, 1 + \"a\", \"a\" + true", "{}", "[a1, 1a, atrue]"},
    {kStream, "true + true", "{}", ERR("operator + cannot be used with !!bool and !!bool")},
    {kStream, "\"a\" + [1]", "{}", ERR("cannot add string and !!seq")},
    {kStream, "[1, 2] + 3, [1, 2] + [3], [1, 2, 1, 3] - [1], [1] + null", "{}", "[[1, 2, 3], [1, 2, 3], [2, 3], [1]]"},
    {kStream, "[1] - 1", "{}", ERR("!!int cannot be subtracted from !!seq")},
    {kStream, "[1, 1.0] - [1]", "{}", "[[1.0]]"},
    {kStream, "{\"a\": {\"b\": 1}} + {\"a\": {\"c\": 2}}", "{}", "[{a: {c: 2}}]"},
    {kStream, "{\"a\": {\"b\": 1}} * {\"a\": {\"c\": 2}}", "{}", "[{a: {b: 1, c: 2}}]"},
    {kStream, "[1, 2] * [3], 1 * null, null * [1]", "{}", "[[3], 1, [1]]"},
    {kStream, "{\"a\": 1} * 2", "{}", ERR("cannot multiply mapping and !!int")},
    {kStream, "{\"a\": 1} + 2", "{}", ERR("cannot add mapping and !!int")},
    {kStream, "\"ab\" * 3, 3 * \"ab\", \"ab\" * 0", "{}", R"([ababab, ababab, ""])"},
    {kStream, "\"ab\" * -1", "{}", ERR("string multiplier must be a non-negative integer")},
    {kStream, "\"ab\" * 1.5", "{}", ERR("string multiplier must be a non-negative integer")},
    {kStream, "\"ab\" * 10000001", "{}", ERR("string multiplier cannot exceed 10 million")},
    {kStream, "\"a\" * 10000000 | length", "{}", "[10000000]"},
    {kStream, "\"a,b,c\" / \",\", \"\" / \"x\", \"ab\" / \"\"", "{}", R"([[a, b, c], [], [a, b]])"},
    {kStream, "\"abc\" / 1", "{}", ERR("operator / cannot be used with !!str and !!int")},
    {kStream, "null <= null, null >= null, null < 1, 1 < null, 1 > null, null < null", "{}",
     "[true, true, false, false, false, false]"},
    {kStream, "\"a\" < 1", "{}", ERR("cannot compare !!str and !!int")},
    {kStream, "1 < \"a\"", "{}", ERR("cannot compare number and !!str")},
    {kStream, "true < false", "{}", ERR("cannot compare !!bool and !!bool")},
    {kStream, "[1] < 2", "{}", ERR("cannot compare !!seq and !!int")},
    {kStream, "\"10\" < \"9\", 10 < 9.5, 1 < 1.5", "{}", "[true, false, true]"},
    {kStream, "\"1\" == 1, 1 == 1.0, [1] == [1], [1] != [1], null == false, \"true\" == true, \"1.5\" == 1.5, true == 1",
     "{}", "[true, false, false, true, false, true, true, false]"},
    {kStream, "0 and true, null or false, 1 == 1 == true", "{}", "[true, false, true]"},
    // Integer paths wrap instead of overflowing.
    {kStream, "9223372036854775807 + 0", "{}", "[9223372036854775807]"},
    {kStream, "-9223372036854775808 - 1", "{}", "[9223372036854775807]"},
    {kStream, "-9223372036854775808 % -1, 5 % -1", "{}", "[0, 0]"},
    {kStream, "4611686018427387904 * 4", "{}", "[0]"},
    {kStream, ".big + 1", "{big: 18446744073709551615}", "[-9223372036854775808]"},
};

// Arguments are evaluated before they are counted: `length(1 + "a" + {})` reports the addition
// error, not the extra argument. `length` counts bytes of text, so `héllo` is 6 and false is 5.
// `sub` replaces all matches; with d = 1, `${d}$$$d$x$` expands to 1, $, 1, nothing for the
// unknown x, then a final $. `unique` keeps the first of 1, '1' and 1.0. Splitting "" on a comma
// gives `[""]`, whereas the `/` operator gives `[]`. `tonumber` turns an integer too large for 64
// bits into a float, which a number literal does not allow.
const Case kFunctions[] = {
    {kStream, ".s | length, .i | length, false | length, null | length, {} | length, 1.5 | length", "{s: héllo, i: 12}",
     "[6, 2, 5, 0, 0, 3]"},
    {kStream, "has(\"a\")", "{a: null}", "[true]"},
    {kStream, ".l | (has(-1), has(2), has(1.0))", "{l: [1, 2]}", "[true, false, false]"},
    {kStream, ".s | has(0)", "{s: x}", "[false]"},
    {kStream, "has(1)", "{}", ERR("has argument 1 must be a string")},
    {kStream, "0 | not, null | not", "{}", "[false, true]"},
    {kStream, "select(.x)", "{x: 0}", "[{x: 0}]"},
    {kStream, "select(.y)", "{x: 0}", "[]"},
    {kStream, "[] | all, [] | any, [1, null] | all, [null, 1] | any", "{}", "[true, false, false, true]"},
    {kStream, "all", "{}", ERR("all only supports arrays, got !!map")},
    {kStream, ".s | (test(\"^a\"), test(\"a\", \"gg\"), test(\"A\", \"\"))", "{s: abc}", "[true, true, false]"},
    {kStream, ".s | test(\"a\", \"i\")", "{s: abc}", ERR(R"(unsupported test options "i")")},
    {kStream, ".s | test(1)", "{s: abc}", ERR("test argument 1 must be a string")},
    {kStream, "test(\"a\")", "{}", ERR("test requires string input")},
    {kStream, ".s | test(\"(\")", "{s: abc}",
     ERR("invalid regular expression: missing ): (")},
    {kStream, ".s | sub(\"([0-9]+)\", \"<$1>\")", "{s: a12b3}", "[a<12>b<3>]"},
    {kStream, ".s | sub(\"(?P<d>[0-9])\", \"${d}$$$d$x$\")", "{s: a1}", "[a1$1$]"},
    {kStream, ".s | sub(\"x*\", \"-\")", "{s: abc}", "[-a-b-c-]"},
    {kStream, ".s | sub(\"a\", \"b\", \"c\")", "{s: a}", ERR("sub expects [2] arguments, got 3")},
    {kStream, "length(.none[] + 1)", "{}", ERR("length expects [0] arguments, got 1")},
    {kStream, "flatten(1, 2)", "{}", ERR("flatten expects [0 1] arguments, got 2")},
    {kStream, "test", "{}", ERR("test expects [1 2] arguments, got 0")},
    {kStream, "length(1 + \"a\" + {})", "{}", ERR("cannot add string and !!map")},
    {kStream, ".s | (split(\",\"), split(\"\"))", "{s: \"a,,b\"}", R"([[a, "", b], [a, ",", ",", b]])"},
    {kStream, ".e | (split(\",\"), split(\"\"))", "{e: \"\"}", R"([[""], []])"},
    {kStream, ".n | split(\",\")", "{}", "[]"},
    {kStream, "split(\",\")", "{}", ERR("split requires string input")},
    {kStream, ".l | join(\"-\")", "{l: [a, 1, true, null, [2]]}", "[a-1-true--]"},
    {kStream, "join(\",\")", "{}", ERR("join requires array input")},
    {kStream, ".m | keys", "{m: {b: 1, a: 2, B: 3}}", "[[B, a, b]]"},
    {kStream, ".l | keys", "{l: [x, y]}", "[[0, 1]]"},
    {kStream, ".s | keys", "{s: x}", ERR("keys cannot be used with !!str")},
    {kStream, ".l | sort", "{l: [3, a, null, true, 1.5, false]}", "[[null, false, true, 1.5, 3, a]]"},
    {kStream, ".l | sort", "{l: [[1], [0]]}", ERR("sort only supports scalar array values in override-expr")},
    {kStream, ".l | sort", "{l: [{}, 1]}", "[[1, {}]]"},
    {kStream, "sort", "{}", ERR("sort only supports arrays in override-expr, got !!map")},
    {kStream, ".l | unique", "{l: [1, '1', 1.0, 2, [1], [1], null, 'null']}", "[[1, 2, [1], null]]"},
    {kStream, ".l | (flatten, flatten(1), flatten(0))", "{l: [1, [2, [3, [4]]]]}",
     "[[1, 2, 3, 4], [1, 2, [3, [4]]], [1, [2, [3, [4]]]]]"},
    {kStream, ".l | flatten(-1)", "{l: []}", ERR("flatten depth must be a non-negative integer")},
    {kStream, ".l | flatten(1.0)", "{l: []}", ERR("flatten depth must be a non-negative integer")},
    {kStream, ".l | reverse", "{l: [1, 2, 3]}", "[[3, 2, 1]]"},
    {kStream, "reverse", "{}", ERR("reverse only supports arrays, got !!map")},
    {kStream, ".s | tonumber", "{s: '0x1F'}", "[31]"},
    {kStream, ".s | tonumber", "{s: '0o17'}", "[15]"},
    {kStream, ".s | tonumber", "{s: '0O17'}", ERR(R"(cannot convert "0O17" to number)")},
    {kStream, ".s | tonumber", "{s: '0b101'}", ERR(R"(cannot convert "0b101" to number)")},
    {kStream, ".s | tonumber", "{s: '1e3'}", "[1000.0]"},
    {kStream, ".s | tonumber", "{s: '12'}", "[12]"},
    {kStream, ".s | tonumber", "{s: '99999999999999999999'}", "[1.0e+20]"},
    {kStream, ".s | tonumber", "{s: ' 1'}", ERR(R"(cannot convert " 1" to number)")},
    {kStream, "true | tonumber", "{}", ERR("tonumber requires string or number input")},
    {kStream, "\"x\" | tostring, 1.5 | tostring, null | tostring, 7 | tostring", "{}", R"([x, "1.5", "null", "7"])"},
    {kStream, ".m | tostring", "{m: {b: 1, a: [x]}}", "[\"a:\\n    - x\\nb: 1\"]"},
    {kStream, ".s | (trim, upcase, downcase)", "{s: \"\\u00a0 Straße Ǆ\\u2003\"}", R"(["Straße Ǆ", "\u00a0 STRAßE Ǆ\u2003", "\u00a0 straße ǆ\u2003"])"},
    {kStream, "1 | trim", "{}", ERR("trim requires string input")},
    {kStream, ".s | contains(\"ell\")", "{s: hello}", "[true]"},
    {kStream, "contains({\"a\": [1]})", "{a: [1, 2], b: 3}", "[true]"},
    {kStream, ".l | contains([1])", "{l: [[1, 2]]}", "[true]"},
    {kStream, ".l | contains(1)", "{l: [1]}", ERR("!!int cannot check contained in !!seq")},
    {kStream, "contains(1)", "{}", ERR("!!int cannot check contained in !!map")},
    {kStream, "1 | contains(1.0), null | contains(null), 1 | contains(1)", "{}", "[false, true, true]"},
    {kStream, "1 | contains([1])", "{}", ERR("!!seq cannot check contained in !!int")},
    {kStream, "1 | type, 1.0 | type, [] | type, {} | type, null | type, \"\" | type, true | type", "{}",
     "['!!int', '!!float', '!!seq', '!!map', '!!null', '!!str', '!!bool']"},
};

// These functions run their argument as an expression on the elements instead of receiving a
// finished value. `map(., . * 10)` over [1, 2] finishes one branch before the next, giving 1, 2,
// 10, 20. `filter` keeps an element if some result is truthy, so {y: 1} passes `filter(.x, .y)`,
// and on a mapping it returns a list of values. When the condition yields nothing, `all_c` is true
// and `any_c` is false. `map_values` keeps the old value when its expression yields nothing. In
// `from_entries` the last duplicate key wins.
const Case kStreamFunctions[] = {
    {kStream, ".l | map(. + 1)", "{l: [1, 2]}", "[[2, 3]]"},
    {kStream, ".l | map(., . * 10)", "{l: [1, 2]}", "[[1, 2, 10, 20]]"},
    {kStream, ".m | map(.)", "{m: {b: 1, a: 2}}", "[[2, 1]]"},
    {kStream, ".s | map(.)", "{s: x}", ERR("map: expected array or mapping, got !!str")},
    {kStream, ".l | map", "{l: []}", ERR("map expects an expression")},
    {kStream, ".l | filter(. > 1)", "{l: [1, 2, 3]}", "[[2, 3]]"},
    {kStream, ".m | filter(. > 1)", "{m: {a: 1, b: 2}}", "[[2]]"},
    {kStream, ".l | filter(.x, .y)", "{l: [{x: 1}, {y: 1}, {}]}", "[[{x: 1}, {y: 1}]]"},
    {kStream, ".l | filter(.none[])", "{l: [1]}", "[[]]"},
    {kStream, ".l | (all_c(. > 1), any_c(. > 1))", "{l: [2, 3]}", "[true, true]"},
    {kStream, "[] | (all_c(. > 1), any_c(. > 1))", "{}", "[true, false]"},
    {kStream, "all_c(.)", "{a: 1}", ERR("all_c only supports arrays, got !!map")},
    {kStream, "[1] | any_c", "{}", ERR("any_c expects a condition")},
    {kStream, ".l | (all_c(select(false)), any_c(select(false)))", "{l: [1]}", "[true, false]"},
    {kStream, "map_values(. + 1)", "{a: 1}", "[{a: 2}]"},
    {kStream, ".l | map_values(select(. > 1))", "{l: [1, 2]}", "[[1, 2]]"},
    {kStream, ".s | map_values(.)", "{s: x}", ERR("map_values only supports arrays and mappings, got !!str")},
    {kStream, "to_entries", "{b: 1, a: 2}", "[[{key: a, value: 2}, {key: b, value: 1}]]"},
    {kStream, ".l | to_entries", "{l: [x]}", "[[{key: 0, value: x}]]"},
    {kStream, ".n | to_entries", "{}", "[]"},
    {kStream, ".s | to_entries", "{s: x}", ERR("!!str has no keys")},
    {kStream, "to_entries(1)", "{}", ERR("to_entries expects no arguments")},
    {kStream, ".l | from_entries", "{l: [{key: a, value: 1}, {key: a, value: 2}]}", "[{a: 2}]"},
    {kStream, ".l | from_entries", "{l: [{key: 1, value: 2}]}", ERR("entry 0 key must be a string in override-expr")},
    {kStream, ".l | from_entries", "{l: [{value: 1}]}", ERR("entry 0 has no key")},
    {kStream, ".l | from_entries", "{l: [{key: a}]}", ERR("entry 0 has no value")},
    {kStream, ".l | from_entries", "{l: [1]}", ERR("entry 0 must be a mapping")},
    {kStream, "from_entries", "{a: 1}", ERR("from_entries only supports arrays")},
    {kStream, "with_entries(select(.key != \"b\"))", "{a: 1, b: 2}", "[{a: 1}]"},
    {kStream, "with_entries(.value += 1)", "{a: 1}", "[{a: 2}]"},
    {kStream, "[1] | with_entries(.)", "{}", ERR("with_entries only supports mappings, got !!seq")},
    {kStream, "with_entries", "{}", ERR("with_entries expects an expression")},
};

// The right side is read before any target changes: `(.l[]) += .l[0]` on [1, 2] adds 1 to both and
// gives [2, 3]. `del` resolves its paths first too, so `del(.l[0], .l[1])` on [a, b, c] leaves
// [c], not [b]. Statements joined by a pipe do see earlier writes. Missing parents are created and
// lists padded with null, but a scalar in the way leaves the mapping unchanged. A negative index
// out of range is an error in a plain path and is skipped in a parenthesized one. `|=` with no
// result stores null when the key was absent.
const Case kStatements[] = {
    {kProgram, ".a.b = 1", "{}", "{a: {b: 1}}"},
    {kProgram, ".a[2] = 1", "{}", "{a: [null, null, 1]}"},
    {kProgram, ".a[-1] = 1", "{a: []}", ERR("update .a[-1]: array index -1 is out of range")},
    {kProgram, ".a[-1] = 1", "{}", ERR("update .a[-1]: array index -1 is out of range")},
    {kProgram, ".name.x = 1", "{name: n}", "{name: n}"},
    {kProgram, ".a = .none[]", "{}", "{}"},
    {kProgram, ".a |= .none[]", "{}", "{a: null}"},
    {kProgram, ".a += 1", "{a: 1}", "{a: 2}"},
    {kProgram, ".a += .none[]", "{}", "{}"},
    {kProgram, ".a -= 1 | .b *= 2", "{a: 1, b: 3}", "{a: 0, b: 6}"},
    {kProgram, ". = {\"x\": 1}", "{a: 1}", "{x: 1}"},
    {kProgram, ". = \"s\"", "{a: 1}", ERR("root expression must produce a mapping, got !!str")},
    {kProgram, ".", "{a: 1}", "{a: 1}"},
    {kProgram, ".m", "{m: {x: 1}}", "{x: 1}"},
    {kProgram, ".s", "{s: x}", ERR("filter expression must produce a mapping, got !!str")},
    {kProgram, ".none[]", "{}", ERR("filter expression produced no result; a mapping is required")},
    {kProgram, ".l[]", "{l: [{}, {}]}", ERR("expression produced 2 results; collect them with [...]")},
    {kProgram, "(.l[] | select(.on) | .v) = 1", "{l: [{on: true}, {on: false}]}", "{l: [{on: true, v: 1}, {on: false}]}"},
    {kProgram, "(.l[] | select(.on) | .v) = 1", "{l: [{on: false}]}", "{l: [{on: false}]}"},
    {kProgram, "(.none[] | .v) = 1", "{}", "{}"},
    {kProgram, "(.l[] | select(. > 1)) |= . * 10", "{l: [1, 2, 3]}", "{l: [1, 20, 30]}"},
    {kProgram, "(.l[]) = .l", "{l: [1, 2]}", "{l: [[1, 2], [1, 2]]}"},
    {kProgram, "(.l[]) += .l[0]", "{l: [1, 2]}", "{l: [2, 3]}"},
    {kProgram, "(.a) = 1", "{}", "{a: 1}"},
    {kProgram, "(.x | .y) = 1", "{x: {y: 0}}", "{x: {y: 1}}"},
    {kProgram, "(.) = {\"b\": 2}", "{a: 1}", "{b: 2}"},
    {kProgram, "(.s.x) = 1", "{s: str}", "{s: str}"},
    {kProgram, "(.l[-1]) = 0", "{l: []}", "{l: []}"},
    {kProgram, "(.l[5]) = 0", "{l: [1]}", "{l: [1, null, null, null, null, 0]}"},
    {kProgram, "(.l[]) += \"x\"", "{l: [1, {}]}", ERR("update selected path: cannot add mapping and !!str")},
    {kProgram, "del(.l[0], .l[1])", "{l: [a, b, c]}", "{l: [c]}"},
    {kProgram, "del(.l[9], .none.x, .l[-9])", "{l: [a]}", "{l: [a]}"},
    {kProgram, "del(.l[])", "{l: [a, b]}", "{l: []}"},
    {kProgram, "del(.[])", "{a: 1, b: 2}", "{}"},
    {kProgram, "del(.a, .a.b)", "{a: {b: 1}, c: 1}", "{c: 1}"},
    {kProgram, "del(.l[-1].x, .l[0])", "{l: [{x: 1}, {x: 2, y: 3}]}", "{l: [{y: 3}]}"},
    {kProgram, "del(.[0])", "{a: 1}", "{a: 1}"},
    {kProgram, ".a = 1 | .b = .a + 1", "{}", "{a: 1, b: 2}"},
    {kProgram, ".a = 1 | .b = (.a + \"x\" + {})", "{}", ERR("cannot add string and !!map")},
    {kProgram, ".x.y[-1] = 1", "{}", ERR("update .x.y[-1]: array index -1 is out of range")},
    {kProgram, ".a.b.c |= 5", "{}", "{a: {b: {c: 5}}}"},
    {kProgram, ".a = .", "{x: 1}", "{a: {x: 1}, x: 1}"},
    {kProgram, ".[] |= tostring", "{a: 1, b: true}", "{a: '1', b: 'true'}"},
    {kProgram, ".name = \"[\\(.type)] \\(.name)\"", "{name: n, type: ss}", "{name: '[ss] n', type: ss}"},
    {kProgram, ".ports = [.port, .port + 1]", "{port: 80}", "{port: 80, ports: [80, 81]}"},
};

// Each table has its own TEST, so one area of the language can be run alone with a gtest filter
// such as OverrideTable.Lexer.
TEST(OverrideTable, Lexer) {
  for (const Case& c : kLexer) RunCase(c);
}
TEST(OverrideTable, Parser) {
  for (const Case& c : kParser) RunCase(c);
}
TEST(OverrideTable, StreamsAndValues) {
  for (const Case& c : kStreams) RunCase(c);
}
TEST(OverrideTable, Operators) {
  for (const Case& c : kOperators) RunCase(c);
}
TEST(OverrideTable, Functions) {
  for (const Case& c : kFunctions) RunCase(c);
}
// A table is run only by the loop that names it, so a new table needs a TEST of its own, while a
// new row in an existing table is picked up without further changes.
TEST(OverrideTable, StreamFunctions) {
  for (const Case& c : kStreamFunctions) RunCase(c);
}
// Rows do not depend on one another, because RunCase parses the input and compiles the expression
// again for each. They can be reordered or removed freely.
TEST(OverrideTable, Statements) {
  for (const Case& c : kStatements) RunCase(c);
}

}  // namespace
}  // namespace zarvo::override
