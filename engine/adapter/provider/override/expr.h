// The compiled form of override expressions: tokens, paths, expression
// nodes, statements, and the entry points of the lexer, parser and
// evaluator. Internal to the package (tests and fuzz targets use it too).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/adapter/provider/override/override.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace re2 {
class RE2;
}

namespace zarvo::override {

enum class TokenKind : uint8_t {
  kEnd,
  kDot,
  kIdent,
  kString,
  kNumber,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kComma,
  kSemicolon,
  kColon,
  kPipe,
  kAssign,
  kPipeAssign,
  kPlusAssign,
  kMinusAssign,
  kStarAssign,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kAlt,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  size_t pos = 0;
};

Result<std::vector<Token>> lexOverrideExpr(std::string_view text);
// Position after the closing quote; raw content in *raw.
Result<size_t> scanOverrideString(std::string_view text, size_t quote, std::string* raw);
size_t scanOverrideNumber(std::string_view text, size_t start);
Result<std::string> decodeOverrideString(std::string_view raw, size_t column_base);
bool isOverrideIdentifierStart(uint8_t c);
bool isOverrideIdentifierPart(uint8_t c);

struct PathSegment {
  enum Kind : uint8_t { kKey, kIndex, kIterate };
  Kind kind = kKey;
  std::string key;
  int64_t index = 0;
};

struct Path {
  std::vector<PathSegment> segments;
  std::string String() const;
};

enum class BinOp : uint8_t { kOr, kAnd, kAlt, kEq, kNe, kLt, kLe, kGt, kGe, kAdd, kSub, kMul, kDiv, kMod };
std::string_view BinOpText(BinOp op);

enum class Func : uint8_t {
  // plain
  kAll,
  kAny,
  kContains,
  kDowncase,
  kFlatten,
  kHas,
  kJoin,
  kKeys,
  kLength,
  kNot,
  kReverse,
  kSelect,
  kSort,
  kSplit,
  kSub,
  kTest,
  kTonumber,
  kTostring,
  kTrim,
  kType,
  kUnique,
  kUpcase,
  // stream
  kAllC,
  kAnyC,
  kFilter,
  kFromEntries,
  kMap,
  kMapValues,
  kToEntries,
  kWithEntries,
};
// The function of a name; nullopt for a name outside the language.
std::optional<Func> LookupFunc(std::string_view name);
std::string_view FuncName(Func f);
inline bool IsStreamFunc(Func f) { return f >= Func::kAllC; }

enum class NodeKind : uint8_t {
  kLiteral,
  kString,
  kPath,
  kArray,
  kMap,
  kPipeline,
  kUnion,
  kUpdate,
  kBinary,
  kFunction,
  kStreamFunction,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct StringPart {
  std::string literal;
  NodePtr expression;  // null for a literal part
};

struct MapEntryExpr {
  std::string key;
  NodePtr value;
};

// One expression node. One record serves every kind; each kind uses the
// members its comment names.
struct Node {
  NodeKind kind = NodeKind::kLiteral;
  value::Value literal;              // kLiteral
  std::vector<StringPart> parts;     // kString
  Path path;                         // kPath, kUpdate
  std::vector<NodePtr> children;     // kArray values, kPipeline stages, kUnion members, function args
  std::vector<MapEntryExpr> entries; // kMap
  TokenKind update_op = TokenKind::kAssign;  // kUpdate
  NodePtr value;                     // kUpdate
  BinOp op = BinOp::kAdd;            // kBinary
  NodePtr left, right;               // kBinary
  Func func = Func::kAll;            // kFunction, kStreamFunction

  bool IsStream() const {
    return kind == NodeKind::kPipeline || kind == NodeKind::kUnion || kind == NodeKind::kPath ||
           kind == NodeKind::kBinary || kind == NodeKind::kStreamFunction;
  }
};

struct TargetStage {
  std::optional<Path> path;
  NodePtr condition;
};

struct Statement {
  enum Kind : uint8_t { kFilter, kAssign, kDelete };
  Kind kind = kFilter;
  NodePtr expression;                         // kFilter
  Path path;                                  // kAssign without target
  std::optional<std::vector<TargetStage>> target;  // kAssign with target
  TokenKind op = TokenKind::kAssign;          // kAssign
  NodePtr value;                              // kAssign
  std::vector<Path> paths;                    // kDelete
};

namespace detail {
struct Program {
  std::vector<Statement> statements;
};
}  // namespace detail

Result<std::vector<Statement>> parseOverrideProgram(std::string_view text);
Result<NodePtr> parseOverrideValueExpr(std::string_view text, int depth);
Result<size_t> findOverrideInterpolationEnd(std::string_view raw, size_t start);

std::string DumpNode(const Node& n);
std::string DumpStatement(const Statement& s);

// ---- evaluation ----

using Value = value::Value;
// A value in a stream: either the evaluation's own (owned) or a part of the
// input or of another owned value (aliasing its owner, so it stays alive).
using Item = std::shared_ptr<const Value>;
using Stream = std::vector<Item>;

// The state of one Apply: its limits and what it has used of them.
class Budget {
 public:
  explicit Budget(const Limits& limits);
  const Limits& limits() const { return limits_; }
  std::optional<Error> Step(uint64_t n = 1);
  std::optional<Error> Bytes(uint64_t n);
  std::optional<Error> CheckString(uint64_t size) const;
  std::optional<Error> CheckSequence(uint64_t size) const;
  Result<const re2::RE2*> Regex(const std::string& pattern);
  ~Budget();

 private:
  Limits limits_;
  uint64_t steps_ = 0;
  uint64_t bytes_ = 0;
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> regexes_;
};

// Errors of the bounds.
Error DepthError(int limit);

Item Borrow(const Value& v);
Item Sub(const Item& parent, const Value& child);
Result<Item> Own(Value v, Budget& b);

// Deep copy, counted against the budget and the depth bound.
Result<Value> Clone(const Value& v, Budget& b, int depth = 0);

// Key lookups scan the mapping: each costs steps in proportion to its size,
// so that lookups repeated over a huge mapping end at the step bound.
inline uint64_t ScanSteps(size_t entries) { return entries / 4; }

// The entry of a key in a mutable mapping (nullptr when absent).
inline Value* FindKey(value::Mapping& m, const Value& key) {
  for (auto& en : m.entries())
    if (en.key == key) return &en.value;
  return nullptr;
}

// Mapping keys in ascending byte order (keys are strings; any other key by
// its print form).
bool KeyLess(const Value& a, const Value& b);
std::vector<const value::MappingEntry*> SortedEntries(const value::Mapping& m);

bool Truthy(const Value& v);
std::string_view TypeTag(const Value& v);
struct NumberInfo {
  bool is_int = false;
  bool is_number = false;
  double f = 0;
};
NumberInfo overrideNumber(const Value& v);
std::string PrintForm(const Value& v);
Result<std::string> YAMLText(const Value& v, Budget& b, bool strip_newline = true);
Result<bool> overrideEqual(const Value& a, const Value& b, int depth = 0);

Result<Stream> evalStream(const Node& e, const Item& x, Budget& b);
// nullopt: the no-result marker.
Result<std::optional<Item>> evalSingle(const Node& e, const Item& x, Budget& b);
Result<Stream> evalStreamInputs(const Node& e, const Stream& inputs, Budget& b);

Result<Value> evaluateOverrideBinary(BinOp op, const Value& l, const Value& r, Budget& b);
Result<int> compareOverrideValues(const Value& l, const Value& r);
// nullopt: no result.
Result<std::optional<Value>> callFunction(Func f, const Item& input, std::vector<std::optional<Item>>& args,
                                          Budget& b);
Result<std::vector<std::string>> SplitString(std::string_view s, std::string_view sep, Budget& b);
Result<Stream> callStreamFunction(Func f, const std::vector<NodePtr>& args, const Item& input, Budget& b);

// Statements and paths.
using UpdateFn = std::function<Result<Value>(const Value& old)>;
// Writes through the segments into x in place, creating missing levels.
std::optional<Error> updateOverridePath(Value& x, const PathSegment* seg, const PathSegment* end, const UpdateFn& f,
                                        Budget& b, int depth = 0);
std::optional<Error> ApplyStatement(const Statement& s, Value& root, Budget& b);

}  // namespace zarvo::override
