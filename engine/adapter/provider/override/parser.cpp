/*
 * Turns the text of an override expression into a tree of statements and nodes, and prints such
 * trees back in a fixed form. Text is first lexed into a token list, which a recursive-descent
 * Parser walks with a single cursor, from statements through unions, pipelines and operator levels
 * down to literals, paths and calls. An interpolated string hands its inner text to a second
 * Parser, which takes over the nesting count reached so far. One depth counter therefore bounds
 * the recursion across brackets, operator chains and strings within strings. The first error ends
 * the parse and carries a column, and the only backtracking is over a path that may turn out to
 * start an assignment.
 */
#include <utility>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"

namespace zarvo::override {

namespace {

// Ties a function's spelling to its enumerator; LookupFunc reads the pair one way while parsing,
// FuncName the other way while dumping.
struct FuncEntry {
  std::string_view name;
  Func func;
};
// Both lookups scan this table and take the first match, so names and enumerators must each stay
// unique. A Func without a row cannot be called from a text and dumps as "?".
constexpr FuncEntry kFuncs[] = {
    {"all", Func::kAll},           {"any", Func::kAny},
    {"contains", Func::kContains}, {"downcase", Func::kDowncase},
    {"flatten", Func::kFlatten},   {"has", Func::kHas},
    {"join", Func::kJoin},         {"keys", Func::kKeys},
    {"length", Func::kLength},     {"not", Func::kNot},
    {"reverse", Func::kReverse},   {"select", Func::kSelect},
    {"sort", Func::kSort},         {"split", Func::kSplit},
    {"sub", Func::kSub},           {"test", Func::kTest},
    {"tonumber", Func::kTonumber}, {"tostring", Func::kTostring},
    {"trim", Func::kTrim},         {"type", Func::kType},
    {"unique", Func::kUnique},     {"upcase", Func::kUpcase},
    {"all_c", Func::kAllC},        {"any_c", Func::kAnyC},
    {"filter", Func::kFilter},     {"from_entries", Func::kFromEntries},
    {"map", Func::kMap},           {"map_values", Func::kMapValues},
    {"to_entries", Func::kToEntries}, {"with_entries", Func::kWithEntries},
};

// Relies on the five assignment operators being declared next to each other in TokenKind, from
// kAssign to kStarAssign. A kind inserted between them would be taken for an assignment operator
// by every caller.
bool IsAssignOp(TokenKind k) { return k >= TokenKind::kAssign && k <= TokenKind::kStarAssign; }

std::string_view TokenText(TokenKind k) {
  // Indexed by the enumerator's value, so the entries must follow TokenKind's declaration order,
  // with a new kind added at the same place in both. The text ends up in dumps, where a shifted
  // entry would print the wrong operator.
  static constexpr std::string_view kTexts[] = {"",   ".",  "ident", "string", "number", "(",  ")",  "[",
                                                 "]",  "{",  "}",     ",",      ";",      ":",  "|",  "=",
                                                 "|=", "+=", "-=",    "*=",     "+",      "-",  "*",  "/",
                                                 "%",  "//", "==",    "!=",     "<",      "<=", ">",  ">="};
  return kTexts[static_cast<size_t>(k)];
}

// One parse over one token list. The list must end with a kEnd token, since the cursor stops there
// instead of checking the vector's size. The list is never changed after construction, so
// references and pointers to its tokens stay valid for the whole parse.
class Parser {
 public:
  // The depth is the nesting already used by the caller: 0 for a whole program, more for text
  // found inside a string.
  Parser(std::vector<Token> tokens, int depth) : toks_(std::move(tokens)), depth_(depth) {}

  // Splits the text into statements at pipes. Since an assigned value stops before a pipe, `.a = 1
  // | .b = 2` gives two statements. A filter takes all pipes that follow it, so `.a | .b = 2` is
  // one filter whose second stage is an update, and a filter is always the last statement.
  Result<std::vector<Statement>> Parse() {
    if (Cur().kind == TokenKind::kEnd) return Fail(Error("expression is empty"));
    std::vector<Statement> out;
    for (;;) {
      auto st = ParseStatement();
      if (!st) return Fail(st.error());
      out.push_back(std::move(*st));
      if (Accept(TokenKind::kPipe)) {
        // Reached when the pipe follows an assignment or a del; a pipe left hanging inside a
        // filter fails in ParsePrimary with "expected value".
        if (Cur().kind == TokenKind::kEnd) return Fail(Errorf(Cur(), "expected expression after pipe"));
        continue;
      }
      break;
    }
    // Leftover tokens are an error, not a silent end. `.a = .b or .c` stops here at `or`, because
    // an assigned value takes no bare `and` or `or`; `.a = (.b or .c)` parses.
    if (Cur().kind != TokenKind::kEnd) return Fail(Errorf(Cur(), text::Sprintf("unexpected %q", Cur().text)));
    return out;
  }

  // Entry for interpolated text: one union that must use up every token. Empty text, as in `\()`,
  // fails with "expected value".
  Result<NodePtr> ParseInner() {
    auto n = ParseUnion(true);
    if (!n) return n;
    if (Cur().kind != TokenKind::kEnd) return Fail(Errorf(Cur(), text::Sprintf("unexpected %q", Cur().text)));
    return n;
  }

 private:
  const Token& Cur() const { return toks_[pos_]; }
  // Returns the current token and steps past it, except at kEnd, where the cursor stays. Cur is
  // therefore valid after any number of calls.
  const Token& Take() {
    const Token& t = toks_[pos_];
    if (t.kind != TokenKind::kEnd) ++pos_;
    return t;
  }
  bool Accept(TokenKind k) {
    if (Cur().kind != k) return false;
    Take();
    return true;
  }
  bool IsIdent(std::string_view text) const { return Cur().kind == TokenKind::kIdent && Cur().text == text; }
  // Token positions count from 0 and reported columns from 1. The message goes in as an argument,
  // not as the format, so a percent sign quoted from the user's text is printed as it is.
  static Error Errorf(const Token& t, std::string_view msg) { return text::Errorf("column %d: %s", t.pos + 1, msg); }
  // Steps past the token even when it does not match. That is harmless because a mismatch ends the
  // parse, or the lookahead that called puts the cursor back.
  Result<const Token*> Expect(TokenKind k, std::string_view msg) {
    const Token& t = Take();
    if (t.kind != k) return Fail(Errorf(t, msg));
    return &t;
  }
  // Entering one more level of nesting.
  std::optional<Error> Enter(const Token& at) {
    // The counter is raised even when the check fails, so 256 levels pass and the 257th is
    // refused. Whoever calls this must lower depth_ again before a parse that goes on.
    if (++depth_ > kMaxParseDepth)
      return Errorf(at, text::Sprintf("nesting exceeds the limit of %d levels", kMaxParseDepth));
    return std::nullopt;
  }

  // Picks the statement form by lookahead and fills only the fields of that form: paths for a
  // delete, target or else path plus op and value for an assignment, expression for a filter.
  // `del` is a keyword only at this point; deeper in an expression it is looked up as a function
  // name and refused.
  Result<Statement> ParseStatement() {
    Statement st;
    if (IsIdent("del")) {
      Take();
      if (auto r = Expect(TokenKind::kLParen, "expected '(' after del"); !r) return Fail(r.error());
      for (;;) {
        auto p = ParsePath();
        if (!p) return Fail(p.error());
        st.paths.push_back(std::move(*p));
        if (!Accept(TokenKind::kComma)) break;
      }
      if (auto r = Expect(TokenKind::kRParen, "expected ')' after del arguments"); !r) return Fail(r.error());
      // An empty path means the whole mapping, which a delete cannot take out of itself, so each
      // listed path needs at least one segment.
      for (const Path& p : st.paths)
        if (p.segments.empty()) return Fail(Errorf(Cur(), "del(.) cannot be represented by a mapping override"));
      st.kind = Statement::kDelete;
      return st;
    }
    if (StartsAssignment()) {
      st.kind = Statement::kAssign;
      if (Cur().kind == TokenKind::kLParen) {
        auto t = ParseTarget();
        if (!t) return Fail(t.error());
        st.target = std::move(*t);
      } else {
        auto p = ParsePath();
        if (!p) return Fail(p.error());
        st.path = std::move(*p);
      }
      const Token& op = Take();
      if (!IsAssignOp(op.kind)) return Fail(Errorf(op, "expected assignment operator after path"));
      st.op = op.kind;
      // Parsed without pipes, so that a following `|` starts the next statement instead of
      // becoming part of the value.
      auto v = ParseValueExpression(false);
      if (!v) return Fail(v.error());
      st.value = std::move(*v);
      return st;
    }
    auto e = ParseUnion(true);
    if (!e) return Fail(e.error());
    st.kind = Statement::kFilter;
    st.expression = std::move(*e);
    return st;
  }

  // Decides whether an assignment begins here without moving the cursor or reporting errors; the
  // chosen branch parses the same tokens again and gives any error.
  bool StartsAssignment() {
    if (Cur().kind == TokenKind::kDot) {
      size_t save = pos_;
      auto p = ParsePath();
      bool yes = p.has_value() && IsAssignOp(Cur().kind);
      // Restoring the cursor undoes the whole attempt, because ParsePath changes no other state;
      // in particular it leaves depth_ alone.
      pos_ = save;
      return yes;
    }
    if (Cur().kind == TokenKind::kLParen) {
      int level = 0;
      // Finds the parenthesis matching the first one and looks at the token after it: `(.a |
      // select(.b)) = 1` is an assignment, `(.a) + 1` is not. Without a match the answer is no,
      // and the filter parse reports the problem.
      for (size_t j = pos_; j < toks_.size(); ++j) {
        if (toks_[j].kind == TokenKind::kLParen) {
          ++level;
        } else if (toks_[j].kind == TokenKind::kRParen) {
          if (--level == 0) return j + 1 < toks_.size() && IsAssignOp(toks_[j + 1].kind);
        }
      }
    }
    return false;
  }

  // Reads the parenthesised left side of an assignment as stages joined by pipes. Each stage holds
  // either a path or a select condition, never both, and DumpStatement depends on that when it
  // reads the condition of a stage without a path.
  Result<std::vector<TargetStage>> ParseTarget() {
    if (auto r = Expect(TokenKind::kLParen, "expected '('"); !r) return Fail(r.error());
    std::vector<TargetStage> stages;
    bool any_path = false;
    for (;;) {
      TargetStage stage;
      if (IsIdent("select")) {
        Take();
        if (auto r = Expect(TokenKind::kLParen, "expected '(' after select"); !r) return Fail(r.error());
        auto c = ParseValueExpression(true);
        if (!c) return Fail(c.error());
        stage.condition = std::move(*c);
        if (auto r = Expect(TokenKind::kRParen, "expected ')' after select condition"); !r) return Fail(r.error());
      } else {
        auto p = ParsePath();
        if (!p) return Fail(p.error());
        stage.path = std::move(*p);
        any_path = true;
      }
      stages.push_back(std::move(stage));
      if (!Accept(TokenKind::kPipe)) break;
    }
    if (auto r = Expect(TokenKind::kRParen, "expected ')' after assignment path"); !r) return Fail(r.error());
    // Conditions alone name no place to write to, so `(select(.a)) = 1` is refused.
    if (!any_path) return Fail(Errorf(Cur(), "conditional assignment must select a path"));
    return stages;
  }

  // An identifier is the key as written, while a quoted key still holds its escapes and must be
  // decoded first.
  Result<std::string> PathField(const Token& t) {
    if (t.kind == TokenKind::kIdent) return t.text;
    auto s = decodeOverrideString(t.text, t.pos + 1);
    if (!s) return Fail(Errorf(t, s.error().Text()));
    return s;
  }

  // Caps a path at 256 segments. The cap is kept apart from depth_ because segments are collected
  // in a loop, not by recursion.
  std::optional<Error> AddSegment(Path& p, PathSegment seg, const Token& at) {
    if (p.segments.size() >= static_cast<size_t>(kMaxParseDepth))
      return Errorf(at, text::Sprintf("nesting exceeds the limit of %d levels", kMaxParseDepth));
    p.segments.push_back(std::move(seg));
    return std::nullopt;
  }

  // Reads a path into a flat list of segments. A lone `.` gives an empty list, which stands for
  // the root. Keys may follow a dot or sit in brackets, so `.a.b`, `.a["b"]` and `.a[b]` all give
  // the keys a and b; a bare word in brackets is a key, not an expression.
  Result<Path> ParsePath() {
    Path p;
    if (auto r = Expect(TokenKind::kDot, "expected path starting with '.'"); !r) return Fail(r.error());
    if (Cur().kind == TokenKind::kIdent || Cur().kind == TokenKind::kString) {
      const Token& t = Take();
      auto k = PathField(t);
      if (!k) return Fail(k.error());
      p.segments.push_back(PathSegment{PathSegment::kKey, std::move(*k), 0});
    }
    while (Cur().kind == TokenKind::kDot || Cur().kind == TokenKind::kLBracket) {
      if (Take().kind == TokenKind::kDot) {
        const Token& t = Cur();
        if (t.kind != TokenKind::kIdent && t.kind != TokenKind::kString)
          return Fail(Errorf(t, "expected field name after '.'"));
        Take();
        auto k = PathField(t);
        if (!k) return Fail(k.error());
        if (auto e = AddSegment(p, PathSegment{PathSegment::kKey, std::move(*k), 0}, t)) return Fail(*e);
        continue;
      }
      const Token& t = Cur();
      std::string index_text;
      const Token* index_tok = &t;
      // Only the two number cases break out to the index code below the switch; empty brackets and
      // bracketed keys are complete and continue with the next segment.
      switch (t.kind) {
        case TokenKind::kRBracket:
          Take();
          if (auto e = AddSegment(p, PathSegment{PathSegment::kIterate, "", 0}, t)) return Fail(*e);
          continue;
        case TokenKind::kIdent:
        case TokenKind::kString: {
          Take();
          auto k = PathField(t);
          if (!k) return Fail(k.error());
          if (auto e = AddSegment(p, PathSegment{PathSegment::kKey, std::move(*k), 0}, t)) return Fail(*e);
          if (auto r = Expect(TokenKind::kRBracket, "expected ']' after path index"); !r) return Fail(r.error());
          continue;
        }
        case TokenKind::kNumber:
          Take();
          index_text = t.text;
          break;
        case TokenKind::kMinus: {
          Take();
          auto n = Expect(TokenKind::kNumber, "expected array index after '-'");
          if (!n) return Fail(n.error());
          index_text = "-" + (*n)->text;
          break;
        }
        default:
          return Fail(Errorf(t, "expected field name or array index"));
      }
      // An index is decimal digits after an optional minus, so `[1.5]`, `[0x1]` and anything
      // beyond 64 bits fail. The sign is kept in the segment: `[-1]` stores -1.
      bool digits = true;
      for (size_t k = index_text[0] == '-' ? 1 : 0; k < index_text.size(); ++k)
        if (index_text[k] < '0' || index_text[k] > '9') digits = false;
      auto idx = digits ? text::ParseInt(index_text, 10, 64) : Result<int64_t>(Fail(text::ErrSyntax()));
      if (!idx) return Fail(Errorf(*index_tok, text::Sprintf("invalid array index %q", index_text)));
      if (auto e = AddSegment(p, PathSegment{PathSegment::kIndex, "", *idx}, *index_tok)) return Fail(*e);
      if (auto r = Expect(TokenKind::kRBracket, "expected ']' after path index"); !r) return Fail(r.error());
    }
    return p;
  }

  // The comma binds more loosely than the pipe: `.a, .b | .c` is a union of `.a` and the pipeline
  // `.b | .c`.
  Result<NodePtr> ParseUnion(bool pipes) {
    return Joined(NodeKind::kUnion, TokenKind::kComma, [&] { return ParseValueExpression(pipes); });
  }

  // Members of `next` joined by `sep`; one member stands for itself.
  template <class Next>
  Result<NodePtr> Joined(NodeKind kind, TokenKind sep, Next next) {
    auto first = next();
    // Returning the lone member without a wrapper gives `(.a)` and `.a` the same tree, and so the
    // same dump.
    if (!first || Cur().kind != sep) return first;
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->children.push_back(std::move(*first));
    while (Accept(sep)) {
      auto m = next();
      if (!m) return m;
      n->children.push_back(std::move(*m));
    }
    return n;
  }

  // Every nested expression passes through here, be it a parenthesis, an argument, an element or
  // an assigned value, which is what ties recursion to the nesting limit. The outermost expression
  // already uses one level, so 255 parentheses around a literal still parse. With pipes false the
  // expression ends before a `|`.
  Result<NodePtr> ParseValueExpression(bool pipes) {
    if (auto e = Enter(Cur())) return Fail(*e);
    auto r = ParseValueExpressionInner(pipes);
    --depth_;
    return r;
  }

  // An update is tried first because it starts with a path, just as a plain expression may.
  // Without pipes the operators start at `//`, leaving out bare `and` and `or`.
  Result<NodePtr> ParseStage(bool pipes) {
    auto u = TryUpdate();
    if (!u) return u;
    if (*u) return u;
    return pipes ? ParseOr() : ParseAlternative();
  }

  Result<NodePtr> ParseValueExpressionInner(bool pipes) {
    if (!pipes) return ParseStage(false);
    return Joined(NodeKind::kPipeline, TokenKind::kPipe, [&] { return ParseStage(true); });
  }

  // An update expression, or a null node when none starts here.
  Result<NodePtr> TryUpdate() {
    if (Cur().kind != TokenKind::kDot) return NodePtr();
    size_t save = pos_;
    auto p = ParsePath();
    // A malformed path is not reported here: the cursor goes back, and ParsePrimary parses the
    // path again and returns its error.
    if (!p || !IsAssignOp(Cur().kind)) {
      pos_ = save;
      return NodePtr();
    }
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kUpdate;
    n->path = std::move(*p);
    n->update_op = Take().kind;
    // The value may itself start with an update, so `.a = .b = 1` nests to the right. Each nesting
    // goes through ParseValueExpression and is counted.
    auto v = ParseValueExpression(false);
    if (!v) return v;
    n->value = std::move(*v);
    return n;
  }

  static NodePtr Binary(BinOp op, NodePtr l, NodePtr r) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kBinary;
    n->op = op;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // One left-associative level: operands of `next` joined by the operators
  // `match` recognises. A chain nests its nodes, so it counts as nesting.
  template <class Next, class Match>
  Result<NodePtr> Level(Next next, Match match) {
    // Operands come from the next tighter level, which makes the ParseOr to ParseUnary chain the
    // precedence table. For example, `.a // 1 + 2` becomes `//` over `.a` and the sum. The matcher
    // must only look at the current token; the operator is taken here, as exactly one token.
    auto left = (this->*next)();
    if (!left) return left;
    int entered = 0;
    for (;;) {
      std::optional<BinOp> op = match();
      if (!op) break;
      const Token& t = Take();
      if (auto e = Enter(t)) {
        // Gives back the levels of this chain plus the one the failed Enter had already added.
        depth_ -= entered + 1;
        return Fail(*e);
      }
      ++entered;
      auto right = (this->*next)();
      if (!right) {
        depth_ -= entered;
        return right;
      }
      // The tree so far becomes the left child, so `1 - 2 - 3` is `(1 - 2) - 3` and the tree grows
      // one level per operator. Recursive walks such as DumpNode go equally deep, hence the
      // charge: at the outermost level a chain may hold 255 operators.
      left = Binary(*op, std::move(*left), std::move(*right));
    }
    depth_ -= entered;
    return left;
  }

  Result<NodePtr> ParseOr() {
    return Level(&Parser::ParseAnd, [&]() -> std::optional<BinOp> {
      if (IsIdent("or")) return BinOp::kOr;
      return std::nullopt;
    });
  }
  Result<NodePtr> ParseAnd() {
    return Level(&Parser::ParseAlternative, [&]() -> std::optional<BinOp> {
      if (IsIdent("and")) return BinOp::kAnd;
      return std::nullopt;
    });
  }
  Result<NodePtr> ParseAlternative() {
    return Level(&Parser::ParseComparison, [&]() -> std::optional<BinOp> {
      if (Cur().kind == TokenKind::kAlt) return BinOp::kAlt;
      return std::nullopt;
    });
  }
  // All comparisons share one level and may be chained: `1 < 2 == true` compares the result of `1
  // < 2` with true.
  Result<NodePtr> ParseComparison() {
    return Level(&Parser::ParseAdditive, [&]() -> std::optional<BinOp> {
      switch (Cur().kind) {
        case TokenKind::kEq: return BinOp::kEq;
        case TokenKind::kNe: return BinOp::kNe;
        case TokenKind::kLt: return BinOp::kLt;
        case TokenKind::kLe: return BinOp::kLe;
        case TokenKind::kGt: return BinOp::kGt;
        case TokenKind::kGe: return BinOp::kGe;
        default: return std::nullopt;
      }
    });
  }
  Result<NodePtr> ParseAdditive() {
    return Level(&Parser::ParseMultiplicative, [&]() -> std::optional<BinOp> {
      if (Cur().kind == TokenKind::kPlus) return BinOp::kAdd;
      if (Cur().kind == TokenKind::kMinus) return BinOp::kSub;
      return std::nullopt;
    });
  }
  Result<NodePtr> ParseMultiplicative() {
    return Level(&Parser::ParseUnary, [&]() -> std::optional<BinOp> {
      if (Cur().kind == TokenKind::kStar) return BinOp::kMul;
      if (Cur().kind == TokenKind::kSlash) return BinOp::kDiv;
      if (Cur().kind == TokenKind::kPercent) return BinOp::kMod;
      return std::nullopt;
    });
  }

  // Sees a minus only where an operand is expected, so `3 - -1` is a subtraction of the literal
  // -1. The sign is joined to the digits before conversion, which lets the smallest 64-bit integer
  // parse although its positive counterpart would overflow.
  Result<NodePtr> ParseUnary() {
    if (Cur().kind != TokenKind::kMinus) return ParsePrimary();
    const Token& minus = Take();
    if (Cur().kind != TokenKind::kNumber)
      return Fail(Errorf(minus, "unary '-' is only supported for number literals"));
    const Token& num = Take();
    return ParseNumber("-" + num.text, num);
  }

  static NodePtr Literal(value::Value v) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kLiteral;
    n->literal = std::move(v);
    return n;
  }

  Result<NodePtr> ParseNumber(const std::string& text, const Token& tok) {
    std::string_view digits = text;
    bool neg = false;
    if (!digits.empty() && digits[0] == '-') {
      neg = true;
      digits.remove_prefix(1);
    }
    auto bad = [&] { return Fail(Errorf(tok, text::Sprintf("invalid number %q", text))); };
    // Hexadecimal has to be tested before the float check, since `0xE` contains an `E`. The prefix
    // is cut and the sign put back: `-0x10` is converted as "-10" in base 16, giving -16.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      std::string_view hex = digits.substr(2);
      if (hex.empty()) return bad();
      auto v = text::ParseInt(std::string(neg ? "-" : "") + std::string(hex), 16, 64);
      if (!v) return bad();
      return Literal(value::Value(*v));
    }
    // The spelling decides the type: `1` is an integer, `1.0` and `1e3` are floats. An integer out
    // of range is an error and does not fall back to a float.
    if (digits.find_first_of(".eE") != std::string_view::npos) {
      auto f = text::ParseFloat(text, 64);
      if (!f) return bad();
      return Literal(value::Value(*f));
    }
    auto v = text::ParseInt(text, 10, 64);
    if (!v) return bad();
    return Literal(value::Value(*v));
  }

  Result<NodePtr> ParsePrimary() {
    const Token& t = Take();
    switch (t.kind) {
      case TokenKind::kDot: {
        // Take has just moved past the dot, so stepping back cannot go below the start of the
        // list.
        --pos_;  // the path begins with this dot
        auto p = ParsePath();
        if (!p) return Fail(p.error());
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::kPath;
        n->path = std::move(*p);
        return n;
      }
      case TokenKind::kIdent: {
        // These words are settled before any function lookup, so a function added under one of
        // them could never be called.
        if (t.text == "~" || t.text == "null") return Literal(value::Value());
        if (t.text == "true") return Literal(value::Value(true));
        if (t.text == "false") return Literal(value::Value(false));
        std::vector<NodePtr> args;
        // Parentheses are optional: `length` and `length()` give the same node with no children.
        // Arguments may be separated by a comma or a semicolon, so a union passed as one argument
        // needs its own parentheses. A trailing separator fails, as a value must follow it. The
        // number of arguments is not compared with the function here.
        if (Accept(TokenKind::kLParen)) {
          if (!Accept(TokenKind::kRParen)) {
            for (;;) {
              auto a = ParseValueExpression(true);
              if (!a) return a;
              args.push_back(std::move(*a));
              if (Accept(TokenKind::kComma) || Accept(TokenKind::kSemicolon)) continue;
              break;
            }
            if (auto r = Expect(TokenKind::kRParen, "expected ')' after function arguments"); !r)
              return Fail(r.error());
          }
        }
        auto f = LookupFunc(t.text);
        if (!f) return Fail(Errorf(t, text::Sprintf("unknown function %q", t.text)));
        auto n = std::make_unique<Node>();
        n->kind = IsStreamFunc(*f) ? NodeKind::kStreamFunction : NodeKind::kFunction;
        n->func = *f;
        n->children = std::move(args);
        return n;
      }
      case TokenKind::kString:
        return ParseString(t);
      case TokenKind::kNumber:
        return ParseNumber(t.text, t);
      case TokenKind::kLParen: {
        auto u = ParseUnion(true);
        if (!u) return u;
        if (auto r = Expect(TokenKind::kRParen, "expected ')'"); !r) return Fail(r.error());
        return u;
      }
      case TokenKind::kLBracket: {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::kArray;
        if (Accept(TokenKind::kRBracket)) return n;
        // Each comma ends an element here, so `[.a, .b]` has two children and not one union.
        for (;;) {
          auto e = ParseValueExpression(true);
          if (!e) return e;
          n->children.push_back(std::move(*e));
          if (!Accept(TokenKind::kComma)) break;
        }
        if (auto r = Expect(TokenKind::kRBracket, "expected ']' after array"); !r) return Fail(r.error());
        return n;
      }
      case TokenKind::kLBrace: {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::kMap;
        if (Accept(TokenKind::kRBrace)) return n;
        for (;;) {
          const Token& k = Take();
          if (k.kind != TokenKind::kString) return Fail(Errorf(k, "expected quoted map key"));
          if (auto r = Expect(TokenKind::kColon, "expected ':' after map key"); !r) return Fail(r.error());
          auto key = decodeOverrideString(k.text, k.pos + 1);
          if (!key) return Fail(Errorf(k, key.error().Text()));
          auto v = ParseValueExpression(true);
          if (!v) return v;
          // Entries keep their written order, and a repeated key is stored again instead of
          // replacing the earlier one. Keys are only decoded, so they never hold an expression,
          // while values may be whole pipelines.
          n->entries.push_back(MapEntryExpr{std::move(*key), std::move(*v)});
          if (Accept(TokenKind::kComma)) continue;
          if (auto r = Expect(TokenKind::kRBrace, "expected '}' after map"); !r) return Fail(r.error());
          break;
        }
        return n;
      }
      default:
        return Fail(Errorf(t, "expected value"));
    }
  }

  // Works on the undecoded text of the token and cuts it at each `\(`. For `a\(.b)c` the end is
  // found at index 5, the inner text is `.b`, and the parts are "a", the path and "c". Text
  // without interpolation becomes a plain literal.
  Result<NodePtr> ParseString(const Token& tok) {
    const std::string& raw = tok.text;
    std::vector<StringPart> parts;
    size_t last = 0;
    size_t i = 0;
    bool interpolated = false;
    while (i < raw.size()) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        ++i;
        continue;
      }
      // An escape is skipped as a pair, so in `\\(` the second backslash belongs to the first and
      // the parenthesis is ordinary text.
      if (raw[i + 1] != '(') {
        i += 2;
        continue;
      }
      interpolated = true;
      auto lit = decodeOverrideString(std::string_view(raw).substr(last, i - last), tok.pos + 1);
      if (!lit) return Fail(Errorf(tok, lit.error().Text()));
      if (!lit->empty()) parts.push_back(StringPart{std::move(*lit), nullptr});
      auto end = findOverrideInterpolationEnd(raw, i + 2);
      if (!end) return Fail(Errorf(tok, "unterminated interpolation"));
      std::string inner;
      for (size_t k = i + 2; k < *end; ++k) {
        // Quotes inside an interpolation are escaped for the sake of the outer string. The inner
        // text is lexed afresh, so they must be plain quotes there; other escapes are copied for
        // the inner parse to decode.
        if (raw[k] == '\\' && k + 1 < *end && raw[k + 1] == '"') {
          inner += '"';
          ++k;
        } else {
          inner += raw[k];
        }
      }
      // Checked before a further Parser is built on the stack. Passing the depth on keeps nested
      // strings under the same limit; starting each inner parse at 0 would leave their recursion
      // unbounded.
      if (depth_ + 1 > kMaxParseDepth)
        return Fail(Errorf(tok, text::Sprintf("nesting exceeds the limit of %d levels", kMaxParseDepth)));
      auto node = parseOverrideValueExpr(inner, depth_ + 1);
      // Columns in the inner error count from the start of the inner text, so the message is
      // wrapped with the column of the string token.
      if (!node) return Fail(Errorf(tok, text::Sprintf("invalid interpolation: %v", node.error().Text())));
      parts.push_back(StringPart{"", std::move(*node)});
      i = *end + 1;
      last = i;
    }
    auto rest = decodeOverrideString(std::string_view(raw).substr(last), tok.pos + 1);
    if (!rest) return Fail(Errorf(tok, rest.error().Text()));
    if (!interpolated) return Literal(value::Value(std::move(*rest)));
    if (!rest->empty()) parts.push_back(StringPart{std::move(*rest), nullptr});
    // A string node is kept even when a single expression is its only part, so `"\(.b)"` remains
    // distinct from `.b`.
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kString;
    n->parts = std::move(parts);
    return n;
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
};

void DumpPath(const Path& p, std::string& out) { out += p.String(); }

}  // namespace

// Names match exactly, case included; an unknown one gives nullopt, which ParsePrimary turns into
// an error at the name's column.
std::optional<Func> LookupFunc(std::string_view name) {
  for (const FuncEntry& e : kFuncs)
    if (e.name == name) return e.func;
  return std::nullopt;
}

std::string_view FuncName(Func f) {
  for (const FuncEntry& e : kFuncs)
    if (e.func == f) return e.name;
  return "?";
}

std::string_view BinOpText(BinOp op) {
  // Indexed by the enumerator's value like TokenText, so the order must follow BinOp's
  // declaration.
  static constexpr std::string_view kTexts[] = {"or", "and", "//", "==", "!=", "<", "<=",
                                                 ">",  ">=",  "+",  "-",  "*",  "/", "%"};
  return kTexts[static_cast<size_t>(op)];
}

// Starts with the root dot and adds one before a key only from the second segment on, which avoids
// a doubled dot: the results look like `.a.b`, `.[0].a` and `.a[]`, and the root is `.`.
std::string Path::String() const {
  std::string out = ".";
  for (size_t i = 0; i < segments.size(); ++i) {
    const PathSegment& s = segments[i];
    switch (s.kind) {
      case PathSegment::kKey:
        if (i > 0) out += '.';
        out += s.key;
        break;
      case PathSegment::kIndex:
        out += '[' + std::to_string(s.index) + ']';
        break;
      case PathSegment::kIterate:
        out += "[]";
        break;
    }
  }
  return out;
}

// Takes the position just after `\(` and returns the index of the parenthesis closing it. Inner
// pairs are counted: for `(.a)) x` from 0 the level rises at 0, falls back at 3, and 4 is
// returned.
Result<size_t> findOverrideInterpolationEnd(std::string_view raw, size_t start) {
  int level = 0;
  for (size_t j = start; j < raw.size(); ++j) {
    char c = raw[j];
    if (c == '\\') {
      ++j;
    } else if (c == '"') {
      for (++j; j < raw.size() && !(raw[j] == '"' && raw[j - 1] != '\\'); ++j) {
      }
      if (j >= raw.size()) break;
    } else if (c == '(') {
      ++level;
    } else if (c == ')') {
      if (level == 0) return j;
      --level;
    }
  }
  return Fail(Error("unterminated interpolation"));
}

// The depth is the nesting used up around this text. ParseString passes one more than its own, and
// the inner expression enters another, so each interpolation costs at least two of the 256 levels.
Result<NodePtr> parseOverrideValueExpr(std::string_view text, int depth) {
  auto toks = lexOverrideExpr(text);
  if (!toks) return Fail(toks.error());
  Parser p(std::move(*toks), depth);
  return p.ParseInner();
}

// Statements come back in written order. Text without tokens is an error, not an empty program.
Result<std::vector<Statement>> parseOverrideProgram(std::string_view text) {
  auto toks = lexOverrideExpr(text);
  if (!toks) return Fail(toks.error());
  Parser p(std::move(*toks), 0);
  return p.Parse();
}

// ---- canonical dumps (round-trip checks) ----

std::string DumpNode(const Node& n) {
  std::string out;
  switch (n.kind) {
    case NodeKind::kLiteral:
      // The type tag is printed next to the value, so the number 1 and the string "1" give
      // different dumps.
      out = "lit(" + std::string(TypeTag(n.literal)) + " " + text::Quote(PrintForm(n.literal)) + ")";
      break;
    case NodeKind::kString:
      out = "str(";
      for (const StringPart& p : n.parts) out += p.expression ? DumpNode(*p.expression) + " " : text::Quote(p.literal) + " ";
      out += ")";
      break;
    case NodeKind::kPath:
      out = "path(" + text::Quote(n.path.String()) + ")";
      break;
    case NodeKind::kArray:
    case NodeKind::kPipeline:
    case NodeKind::kUnion:
    case NodeKind::kFunction:
    case NodeKind::kStreamFunction:
      // Function nodes print only their name, since ParsePrimary derives the plain or stream kind
      // from the function itself. Every child is followed by a space, the last one included; that
      // space is part of the form, and dropping it would change every dump compared as text.
      out = n.kind == NodeKind::kArray      ? "array("
            : n.kind == NodeKind::kPipeline ? "pipe("
            : n.kind == NodeKind::kUnion    ? "union("
                                            : std::string(FuncName(n.func)) + "(";
      for (const NodePtr& c : n.children) out += DumpNode(*c) + " ";
      out += ")";
      break;
    case NodeKind::kMap:
      out = "map(";
      for (const MapEntryExpr& e : n.entries) out += text::Quote(e.key) + ":" + DumpNode(*e.value) + " ";
      out += ")";
      break;
    case NodeKind::kUpdate:
      out = "update(" + text::Quote(n.path.String()) + " " + std::string(TokenText(n.update_op)) + " " +
            DumpNode(*n.value) + ")";
      break;
    case NodeKind::kBinary:
      out = "bin(" + std::string(BinOpText(n.op)) + " " + DumpNode(*n.left) + " " + DumpNode(*n.right) + ")";
      break;
  }
  return out;
}

std::string DumpStatement(const Statement& s) {
  std::string out;
  switch (s.kind) {
    case Statement::kFilter:
      return "filter " + DumpNode(*s.expression);
    case Statement::kDelete:
      out = "del";
      for (const Path& p : s.paths) {
        out += ' ';
        DumpPath(p, out);
      }
      return out;
    case Statement::kAssign:
      out = "assign ";
      // A target, when set, takes the place of the single path; ParseStatement fills just one of
      // the two.
      if (s.target) {
        out += "target(";
        for (const TargetStage& st : *s.target)
          out += st.path ? text::Quote(st.path->String()) + " " : "select " + DumpNode(*st.condition) + " ";
        out += ")";
      } else {
        out += text::Quote(s.path.String());
      }
      out += " " + std::string(TokenText(s.op)) + " " + DumpNode(*s.value);
      return out;
  }
  return out;
}

}  // namespace zarvo::override
