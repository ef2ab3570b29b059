// Evaluation of expression nodes as streams of values.
#include <algorithm>

#include <re2/re2.h>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/text/format.h"
#include "engine/common/value/yaml.h"

namespace zarvo::override {

namespace {

// Uses the largest unit that divides n exactly, so a limit is never shown rounded: 1048576 gives
// "1 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string Size(uint64_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return text::Sprintf("%d MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return text::Sprintf("%d KiB", n >> 10);
  return text::Sprintf("%d bytes", n);
}

// What one value node costs, roughly, in memory.
constexpr uint64_t kNodeBytes = sizeof(Value);
constexpr uint64_t kEntryBytes = sizeof(value::MappingEntry);
constexpr uint64_t kOwnedBytes = 64;  // a shared value's control block
// Charged by evalStream for each result in a stream, on top of what the value behind it cost.
constexpr uint64_t kItemBytes = sizeof(Item);

}  // namespace

Budget::Budget(const Limits& limits) : limits_(limits) {}
Budget::~Budget() = default;

// Adds to a running total and fails once it passes the limit: with max_steps at 100, a total of
// 100 is accepted and 101 is not.
std::optional<Error> Budget::Step(uint64_t n) {
  steps_ += n;
  if (steps_ > limits_.max_steps)
    return text::Errorf("evaluation exceeds the limit of %d steps", limits_.max_steps);
  return std::nullopt;
}

// Totals what the evaluation has built, not what is live: memory freed since then still counts.
std::optional<Error> Budget::Bytes(uint64_t n) {
  bytes_ += n;
  if (bytes_ > limits_.max_value_bytes)
    return text::Errorf("evaluation exceeds the limit of %s of values", Size(limits_.max_value_bytes));
  return std::nullopt;
}

// Looks at the size of one string and charges nothing; code that keeps the string also charges it
// through Bytes.
std::optional<Error> Budget::CheckString(uint64_t size) const {
  if (size > limits_.max_string_bytes)
    return text::Errorf("string result exceeds the limit of %s", Size(limits_.max_string_bytes));
  return std::nullopt;
}

std::optional<Error> Budget::CheckSequence(uint64_t size) const {
  if (size > limits_.max_sequence_length)
    return text::Errorf("sequence exceeds the limit of %d elements", limits_.max_sequence_length);
  return std::nullopt;
}

// The returned pointer belongs to regexes_ and must not be used once the Budget is gone. A pattern
// that fails to compile is not kept, so trying it again is charged again.
Result<const re2::RE2*> Budget::Regex(const std::string& pattern) {
  if (pattern.size() > limits_.max_pattern_bytes)
    return Fail(text::Errorf("invalid regular expression: pattern exceeds the limit of %s",
                             Size(limits_.max_pattern_bytes)));
  // Compiling is a pure function of the pattern, so one Apply may reuse it.
  auto it = regexes_.find(pattern);
  if (it != regexes_.end()) return it->second.get();
  // An estimate for the compiled program: a pattern of 100 bytes is charged 2624. Later uses of
  // the pattern return above and pay nothing.
  if (auto e = Bytes(pattern.size() * 16 + 1024)) return Fail(*e);
  re2::RE2::Options opts;
  // RE2 logs bad patterns by default; here the error goes back to the caller instead.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) return Fail(text::Errorf("invalid regular expression: %s", Error(re->error())));
  // Taken before the move below empties re; the RE2 object itself stays at the same address.
  const re2::RE2* p = re.get();
  regexes_.emplace(pattern, std::move(re));
  return p;
}

Error DepthError(int limit) { return text::Errorf("value nesting exceeds the limit of %d levels", limit); }

// An aliasing pointer with an empty owner keeps nothing alive: v must outlive this item and the
// items made from it with Sub.
Item Borrow(const Value& v) { return Item(Item(), &v); }
// Points at the child but shares the parent's ownership, so parts of a value are handed out
// without a copy and the whole stays alive while a part is held. Under a borrowed parent the child
// is only borrowed too.
Item Sub(const Item& parent, const Value& child) { return Item(parent, &child); }

// Moves v behind a shared pointer. Only the control block is charged, so the contents must have
// been charged where they were built.
Result<Item> Own(Value v, Budget& b) {
  if (auto e = b.Bytes(kOwnedBytes)) return Fail(*e);
  return std::make_shared<const Value>(std::move(v));
}

// Deep copy that charges each node before going into it and fails on nesting beyond max_depth. The
// sequence ["ab", "c"] costs three nodes plus three bytes of text.
Result<Value> Clone(const Value& v, Budget& b, int depth) {
  if (depth > b.limits().max_depth) return Fail(DepthError(b.limits().max_depth));
  if (auto e = b.Bytes(kNodeBytes)) return Fail(*e);
  switch (v.kind()) {
    case value::Kind::kString:
      if (auto e = b.Bytes(v.AsString().size())) return Fail(*e);
      return v;
    case value::Kind::kSequence: {
      const auto& s = v.AsSequence();
      value::Sequence out;
      out.reserve(s.size());
      for (const Value& e : s) {
        auto c = Clone(e, b, depth + 1);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return Value(std::move(out));
    }
    case value::Kind::kMapping: {
      const auto& m = v.AsMapping();
      value::Mapping out;
      out.entries().reserve(m.size());
      for (const auto& en : m) {
        if (auto e = b.Bytes(kEntryBytes)) return Fail(*e);
        auto k = Clone(en.key, b, depth + 1);
        if (!k) return k;
        auto c = Clone(en.value, b, depth + 1);
        if (!c) return c;
        // Appended directly, so the copy keeps the order of the source.
        out.entries().push_back(value::MappingEntry{std::move(*k), std::move(*c)});
      }
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

// Two strings compare by their bytes. If either key is not a string, the print forms decide, so
// the integer 10 comes before 9.
bool KeyLess(const Value& a, const Value& b) {
  if (a.IsString() && b.IsString()) return a.AsString() < b.AsString();
  return PrintForm(a) < PrintForm(b);
}

// The mapping's entries in ascending byte order of their keys.
std::vector<const value::MappingEntry*> SortedEntries(const value::Mapping& m) {
  // Pointers into m: they hold only while m is alive and unchanged.
  std::vector<const value::MappingEntry*> out;
  out.reserve(m.size());
  for (const auto& en : m) out.push_back(&en);
  // Stable, so keys with the same print form keep their order from the mapping.
  std::stable_sort(out.begin(), out.end(),
                   [](const value::MappingEntry* x, const value::MappingEntry* y) { return KeyLess(x->key, y->key); });
  return out;
}

// Only null and false are falsy; 0, an empty string and an empty sequence count as true.
bool Truthy(const Value& v) { return !(v.IsNull() || (v.IsBool() && !v.AsBool())); }

std::string_view TypeTag(const Value& v) { return v.TypeTag(); }

// Signed and unsigned integers both come out as is_int with a double value, which lets
// overrideEqual treat the two kinds alike.
NumberInfo overrideNumber(const Value& v) {
  switch (v.kind()) {
    case value::Kind::kInt:
      return {true, true, static_cast<double>(v.AsInt())};
    case value::Kind::kUint:
      return {true, true, static_cast<double>(v.AsUint())};
    case value::Kind::kFloat:
      return {false, true, v.AsFloat()};
    default:
      return {};
  }
}

std::string PrintForm(const Value& v) { return value::ToText(v); }

namespace {

// A copy whose mappings list their keys in byte order, for the YAML writer.
Result<Value> SortedCopy(const Value& v, Budget& b, int depth) {
  if (depth > b.limits().max_depth) return Fail(DepthError(b.limits().max_depth));
  // One step for each value and no bytes; YAMLText charges the finished text instead.
  if (auto e = b.Step()) return Fail(*e);
  if (v.IsSequence()) {
    value::Sequence out;
    out.reserve(v.AsSequence().size());
    for (const Value& e : v.AsSequence()) {
      auto c = SortedCopy(e, b, depth + 1);
      if (!c) return c;
      out.push_back(std::move(*c));
    }
    return Value(std::move(out));
  }
  if (v.IsMapping()) {
    value::Mapping out;
    for (const auto& en : v.AsMapping()) {
      auto c = SortedCopy(en.value, b, depth + 1);
      if (!c) return c;
      // Only the value is sorted recursively; the key goes in as it is.
      out.entries().push_back(value::MappingEntry{en.key, std::move(*c)});
    }
    std::stable_sort(out.entries().begin(), out.entries().end(),
                     [](const value::MappingEntry& x, const value::MappingEntry& y) { return KeyLess(x.key, y.key); });
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

// The bytes of text the scalars of v hold: the YAML text is at least this long.
static uint64_t TextBytes(const Value& v, int depth) {
  if (depth > 512) return 0;  // the copy below reports the depth
  // Strings count in full and other scalars as 0, which keeps the sum a lower bound: {a: "xyz", b:
  // 12} gives 1 + 3 + 1 + 0 = 5.
  if (v.IsString()) return v.AsString().size();
  uint64_t n = 0;
  if (v.IsSequence())
    for (const Value& e : v.AsSequence()) n += TextBytes(e, depth + 1);
  if (v.IsMapping())
    for (const auto& en : v.AsMapping()) n += TextBytes(en.key, depth + 1) + TextBytes(en.value, depth + 1);
  return n;
}

Result<std::string> YAMLText(const Value& v, Budget& b, bool strip_newline) {
  // Refused before the writer allocates anything.
  if (auto e = b.CheckString(TextBytes(v, 0))) return Fail(*e);
  auto sorted = SortedCopy(v, b, 0);
  if (!sorted) return Fail(sorted.error());
  std::string out = value::ToYAML(*sorted);
  if (strip_newline && !out.empty() && out.back() == '\n') out.pop_back();
  // The estimate above leaves out numbers, punctuation and indentation, so the real length has to
  // be checked as well.
  if (auto e = b.CheckString(out.size())) return Fail(*e);
  if (auto e = b.Bytes(out.size())) return Fail(*e);
  return out;
}

Result<bool> overrideEqual(const Value& a, const Value& c, int depth) {
  if (depth > 256) return Fail(DepthError(256));
  NumberInfo na = overrideNumber(a);
  // An integer never equals a float: 1 and 1.0 differ, while a signed and an unsigned 1 are equal.
  // A number also differs from anything that is not one.
  if (na.is_number) {
    NumberInfo nc = overrideNumber(c);
    return nc.is_number && na.is_int == nc.is_int && na.f == nc.f;
  }
  if (a.kind() != c.kind()) return false;
  switch (a.kind()) {
    case value::Kind::kNull:
      return true;
    case value::Kind::kBool:
      return a.AsBool() == c.AsBool();
    case value::Kind::kString:
      return a.AsString() == c.AsString();
    case value::Kind::kSequence: {
      const auto& x = a.AsSequence();
      const auto& y = c.AsSequence();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        auto r = overrideEqual(x[i], y[i], depth + 1);
        // Passes on a failure as well as a false, so the first difference ends the comparison.
        if (!r || !*r) return r;
      }
      return true;
    }
    case value::Kind::kMapping: {
      const auto& x = a.AsMapping();
      const auto& y = c.AsMapping();
      if (x.size() != y.size()) return false;
      // Both sides in key order: linear after sorting, whatever the size.
      auto xs = SortedEntries(x), ys = SortedEntries(y);
      for (size_t i = 0; i < xs.size(); ++i) {
        // With equal sizes and both sides sorted, equal mappings line up entry by entry. One
        // differing key therefore settles it, and insertion order does not matter.
        if (!(xs[i]->key == ys[i]->key)) return false;
        auto r = overrideEqual(xs[i]->value, ys[i]->value, depth + 1);
        if (!r || !*r) return r;
      }
      return true;
    }
    default:
      return false;
  }
}

// ---- streams ----

namespace {

// EvalAll and EvalOne hand the node kinds they have no case for to each other. A new kind needs a
// case in one of them, or the two would call each other without end.
Result<Stream> EvalAll(const Node& e, const Item& x, Budget& b);
Result<std::optional<Item>> EvalOne(const Node& e, const Item& x, Budget& b);

// Runs all inputs through the first branch, then all through the second, and so on. With inputs 1
// and 2, a branch that keeps its input and one that multiplies by ten give 1, 2, 10, 20.
Result<Stream> EvalAllInputs(const Node& u, const Stream& inputs, Budget& b) {
  Stream out;
  for (const NodePtr& m : u.children) {
    auto s = evalStreamInputs(*m, inputs, b);
    if (!s) return s;
    out.insert(out.end(), std::make_move_iterator(s->begin()), std::make_move_iterator(s->end()));
  }
  return out;
}

// Follows the path recursively and appends what it reaches to out, uncopied. After an error out
// may hold earlier results, which EvalAll discards.
std::optional<Error> Lookup(const Item& x, const PathSegment* seg, const PathSegment* end, Stream& out,
                            Budget& b) {
  // Static, because items borrow it and are used after this call has returned.
  static const Value kNull;
  if (auto e = b.Step()) return e;
  if (seg == end) {
    out.push_back(x);
    return std::nullopt;
  }
  switch (seg->kind) {
    case PathSegment::kKey:
      // A value that is no mapping gives one null, and the remaining segments are not followed.
      if (!x->IsMapping()) {
        out.push_back(Borrow(kNull));
        return std::nullopt;
      }
      if (auto e = b.Step(ScanSteps(x->AsMapping().size()))) return e;
      if (const Value* v = x->AsMapping().Find(std::string_view(seg->key)))
        return Lookup(Sub(x, *v), seg + 1, end, out, b);
      // A missing key goes on as null: a following index then gives null, and a following iterate
      // gives nothing.
      return Lookup(Borrow(kNull), seg + 1, end, out, b);
    case PathSegment::kIndex: {
      if (!x->IsSequence()) {
        out.push_back(Borrow(kNull));
        return std::nullopt;
      }
      const auto& s = x->AsSequence();
      int64_t n = static_cast<int64_t>(s.size());
      int64_t i = seg->index;
      // Negative indexes count from the end. With three elements, -1 becomes 2 and -3 becomes 0,
      // while -4 becomes -1 and gives null below.
      if (i < 0) i = i < -n ? -1 : i + n;
      if (i < 0 || i >= n) {
        out.push_back(Borrow(kNull));
        return std::nullopt;
      }
      return Lookup(Sub(x, s[static_cast<size_t>(i)]), seg + 1, end, out, b);
    }
    case PathSegment::kIterate:
      if (x->IsMapping()) {
        // Values come in key order, not in insertion order. Iterating a scalar or null gives no
        // results and no error.
        for (const value::MappingEntry* en : SortedEntries(x->AsMapping()))
          if (auto e = Lookup(Sub(x, en->value), seg + 1, end, out, b)) return e;
      } else if (x->IsSequence()) {
        for (const Value& v : x->AsSequence())
          if (auto e = Lookup(Sub(x, v), seg + 1, end, out, b)) return e;
      }
      return std::nullopt;
  }
  return Error("invalid path");
}

Result<Stream> EvalBinary(const Node& e, const Item& x, Budget& b) {
  auto L = evalStream(*e.left, x, b);
  if (!L) return L;
  Stream out;
  if (e.op == BinOp::kAlt) {
    // An empty left side counts as missing, so the right side supplies the whole result.
    if (L->empty()) return evalStream(*e.right, x, b);
    for (const Item& l : *L) {
      if (Truthy(*l)) {
        out.push_back(l);
        continue;
      }
      // Evaluated anew for each falsy left result, with all its results put in that place: left 1,
      // null and right 7, 8 give 1, 7, 8.
      auto R = evalStream(*e.right, x, b);
      if (!R) return R;
      out.insert(out.end(), R->begin(), R->end());
    }
    return out;
  }
  const bool is_and = e.op == BinOp::kAnd, is_or = e.op == BinOp::kOr;
  if (is_and || is_or) {
    // The right side matters only if some left result leaves the answer open: a truthy one for
    // "and", a falsy one for "or". Otherwise it is not evaluated, and an error in it does not
    // show.
    bool needs = false;
    for (const Item& l : *L)
      if (Truthy(*l) == is_and) needs = true;
    if (!needs) {
      for (size_t i = 0; i < L->size(); ++i) {
        auto v = Own(Value(is_or), b);
        if (!v) return Fail(v.error());
        out.push_back(std::move(*v));
      }
      return out;
    }
  }
  auto R = evalStream(*e.right, x, b);
  if (!R) return R;
  for (const Item& l : *L) {
    // A left result that decides by itself gives a single boolean, however many results the right
    // side has.
    if ((is_and && !Truthy(*l)) || (is_or && Truthy(*l))) {
      auto v = Own(Value(is_or), b);
      if (!v) return Fail(v.error());
      out.push_back(std::move(*v));
      continue;
    }
    // Pairs this left result with each right one, so adding 10, 20 to 1, 2 gives 11, 21, 12, 22.
    // An empty right side gives nothing.
    for (const Item& r : *R) {
      if (auto st = b.Step()) return Fail(*st);
      auto v = evaluateOverrideBinary(e.op, *l, *r, b);
      if (!v) return Fail(v.error());
      auto item = Own(std::move(*v), b);
      if (!item) return Fail(item.error());
      out.push_back(std::move(*item));
    }
  }
  return out;
}

Result<std::optional<Item>> EvalUpdate(const Node& e, const Item& x, Budget& b) {
  // The update works on its own copy, since other branches may share the input; if it fails, the
  // half-changed copy is dropped.
  auto c = Clone(*x, b);
  if (!c) return Fail(c.error());
  UpdateFn f;
  std::optional<Value> v;
  const TokenKind op = e.update_op;
  if (op == TokenKind::kPipeAssign) {
    // Runs on the old value at each place the path reaches; without a result the old value stays.
    f = [&](const Value& old) -> Result<Value> {
      auto r = evalSingle(*e.value, Borrow(old), b);
      if (!r) return Fail(r.error());
      if (!*r) return Clone(old, b);
      return Clone(***r, b);
    };
  } else {
    // For the other operators the right side runs once, on the whole input before any change, not
    // on the value at the path. Without a result the input is returned unchanged.
    auto r = evalSingle(*e.value, Borrow(*c), b);
    if (!r) return Fail(r.error());
    if (!*r) return Own(std::move(*c), b);
    // The result may point into *c, which was only borrowed, so it is copied before the update
    // changes *c.
    auto owned = Clone(***r, b);
    if (!owned) return Fail(owned.error());
    v = std::move(*owned);
    if (op == TokenKind::kAssign) {
      // Each place the path reaches gets a copy of its own.
      f = [&](const Value&) { return Clone(*v, b); };
    } else {
      BinOp bop = op == TokenKind::kPlusAssign ? BinOp::kAdd : op == TokenKind::kMinusAssign ? BinOp::kSub : BinOp::kMul;
      // The old value is the left operand: old 10 with 3 on the right gives 7 for the minus form.
      f = [&, bop](const Value& old) { return evaluateOverrideBinary(bop, old, *v, b); };
    }
  }
  const auto& segs = e.path.segments;
  if (auto err = updateOverridePath(*c, segs.data(), segs.data() + segs.size(), f, b))
    return Fail(text::Errorf("update %s: %w", e.path.String(), *err));
  return Own(std::move(*c), b);
}

Result<std::optional<Item>> EvalString(const Node& e, const Item& x, Budget& b) {
  std::string out;
  for (const StringPart& p : e.parts) {
    std::string piece;
    if (!p.expression) {
      piece = p.literal;
    } else {
      auto s = evalStream(*p.expression, x, b);
      if (!s) return Fail(s.error());
      // No result adds nothing to the text, while a null result adds the word null. Of several
      // results only the first is used.
      if (s->empty()) continue;
      const Value& v = *s->front();
      if (v.IsString()) {
        piece = v.AsString();
      } else if (v.IsSequence() || v.IsMapping()) {
        auto y = YAMLText(v, b);
        if (!y) return Fail(y.error());
        piece = std::move(*y);
      } else {
        piece = v.IsNull() ? "null" : PrintForm(v);
      }
    }
    // Tests the joined length before appending: with a limit of 10 bytes, pieces of 6 and 5 fail
    // although each would fit alone.
    if (auto err = b.CheckString(out.size() + piece.size())) return Fail(*err);
    if (auto err = b.Bytes(piece.size())) return Fail(*err);
    out += piece;
  }
  return Own(Value(std::move(out)), b);
}

Result<std::optional<Item>> EvalOne(const Node& e, const Item& x, Budget& b) {
  switch (e.kind) {
    case NodeKind::kLiteral: {
      // Copied, so that the result does not depend on the node staying alive.
      auto c = Clone(e.literal, b);
      if (!c) return Fail(c.error());
      return Own(std::move(*c), b);
    }
    case NodeKind::kString:
      return EvalString(e, x, b);
    case NodeKind::kArray: {
      std::vector<Stream> parts;
      uint64_t total = 0;
      for (const NodePtr& c : e.children) {
        auto s = evalStream(*c, x, b);
        if (!s) return Fail(s.error());
        total += s->size();
        // Tested while the streams are collected, so a sequence that is too long is refused before
        // any element is cloned.
        if (auto err = b.CheckSequence(total)) return Fail(*err);
        parts.push_back(std::move(*s));
      }
      value::Sequence seq;
      seq.reserve(total);
      // The streams are joined flat and in order: a child giving 1, 2 and one giving 3 make [1, 2,
      // 3], and a child without results adds nothing.
      for (Stream& s : parts)
        for (const Item& it : s) {
          auto c = Clone(*it, b);
          if (!c) return Fail(c.error());
          seq.push_back(std::move(*c));
        }
      return Own(Value(std::move(seq)), b);
    }
    case NodeKind::kMap: {
      value::Mapping m;
      for (const MapEntryExpr& en : e.entries) {
        auto s = evalStream(*en.value, x, b);
        if (!s) return Fail(s.error());
        // A value expression without results leaves the key out instead of setting it to null.
        if (s->empty()) continue;
        // Of several results the last one is kept, unlike in string parts, which take the first.
        auto c = Clone(*s->back(), b);
        if (!c) return Fail(c.error());
        if (auto err = b.Bytes(kEntryBytes + en.key.size())) return Fail(*err);
        if (auto err = b.Step(ScanSteps(m.size()))) return Fail(*err);
        m.Set(en.key, std::move(*c));
      }
      return Own(Value(std::move(m)), b);
    }
    case NodeKind::kUpdate:
      return EvalUpdate(e, x, b);
    case NodeKind::kFunction: {
      std::vector<std::optional<Item>> args;
      args.reserve(e.children.size());
      for (const NodePtr& a : e.children) {
        // An argument may give at most one result. None reaches callFunction as an empty optional,
        // which is distinct from null.
        auto v = evalSingle(*a, x, b);
        if (!v) return Fail(v.error());
        args.push_back(std::move(*v));
      }
      if (e.func == Func::kSelect) {
        // select gives its input itself (no copy) or nothing.
        if (args.size() != 1) {
          // With any other number of arguments only the error of callFunction is passed on, and
          // its value is not used.
          auto r = callFunction(e.func, x, args, b);
          if (!r) return Fail(r.error());
          return std::optional<Item>();
        }
        if (args[0] && Truthy(**args[0])) return std::optional<Item>(x);
        return std::optional<Item>();
      }
      auto r = callFunction(e.func, x, args, b);
      if (!r) return Fail(r.error());
      if (!*r) return std::optional<Item>();
      return Own(std::move(**r), b);
    }
    default: {
      auto s = EvalAll(e, x, b);
      if (!s) return Fail(s.error());
      // The stream must fit into one optional here: none becomes empty, and more than one is an
      // error, not a silent choice.
      if (s->empty()) return std::optional<Item>();
      if (s->size() > 1)
        return Fail(text::Errorf("expression produced %d results; collect them with [...]", s->size()));
      return std::optional<Item>(std::move(s->front()));
    }
  }
}

Result<Stream> EvalAll(const Node& e, const Item& x, Budget& b) {
  switch (e.kind) {
    case NodeKind::kPipeline: {
      // Starts with the input as the only element, and each stage takes the whole stream of the
      // one before. Once a stage gives nothing, the later ones have no input and the result is
      // empty.
      Stream cur{x};
      for (const NodePtr& stage : e.children) {
        auto next = evalStreamInputs(*stage, cur, b);
        if (!next) return next;
        cur = std::move(*next);
      }
      return cur;
    }
    case NodeKind::kUnion:
      return EvalAllInputs(e, Stream{x}, b);
    case NodeKind::kPath: {
      Stream out;
      const auto& segs = e.path.segments;
      if (auto err = Lookup(x, segs.data(), segs.data() + segs.size(), out, b)) return Fail(*err);
      return out;
    }
    case NodeKind::kBinary:
      return EvalBinary(e, x, b);
    case NodeKind::kStreamFunction:
      return callStreamFunction(e.func, e.children, x, b);
    default: {
      auto v = EvalOne(e, x, b);
      if (!v) return Fail(v.error());
      Stream out;
      if (*v) out.push_back(std::move(**v));
      return out;
    }
  }
}

}  // namespace

Result<Stream> evalStream(const Node& e, const Item& x, Budget& b) {
  // One step pays for the node, and below each result costs another step plus kItemBytes. A node
  // with three results thus costs four steps on top of those spent inside it.
  if (auto err = b.Step()) return Fail(*err);
  auto r = EvalAll(e, x, b);
  if (!r) return r;
  if (auto err = b.Step(r->size())) return Fail(*err);
  if (auto err = b.Bytes(r->size() * kItemBytes)) return Fail(*err);
  return r;
}

// For places that take at most one value. It charges the node's step itself, as EvalOne and
// EvalAll do not go through evalStream for the same node.
Result<std::optional<Item>> evalSingle(const Node& e, const Item& x, Budget& b) {
  if (auto err = b.Step()) return Fail(*err);
  return EvalOne(e, x, b);
}

Result<Stream> evalStreamInputs(const Node& e, const Stream& inputs, Budget& b) {
  // A union needs all inputs together to keep its results in branch order; other nodes run once
  // per input, with results in input order.
  if (e.kind == NodeKind::kUnion) return EvalAllInputs(e, inputs, b);
  Stream out;
  for (const Item& in : inputs) {
    auto s = evalStream(e, in, b);
    if (!s) return s;
    if (out.empty()) {
      // Takes over the first non-empty stream whole, so a single input needs no element-wise move.
      out = std::move(*s);
    } else {
      out.insert(out.end(), std::make_move_iterator(s->begin()), std::make_move_iterator(s->end()));
    }
  }
  return out;
}

}  // namespace zarvo::override
