// The operator table: what each binary operator gives for one pair of values.
#include <cmath>
#include <limits>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/text/format.h"

namespace zarvo::override {

namespace {

// Float to integer without undefined behaviour: NaN gives 0, values beyond
// the range saturate, the rest truncate.
int64_t ToInt(double f) {
  if (std::isnan(f)) return 0;
  // The limit is 2^63, which a double holds exactly, whereas 2^63 - 1 would round up to it. Hence
  // >= here, while -2^63 is itself in range and must pass the next test.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// Two's complement wrapping, as the integer paths define it.
int64_t Wrap(uint64_t u) { return static_cast<int64_t>(u); }

Result<Value> Numbers(BinOp op, const Value& l, const Value& r) {
  NumberInfo a = overrideNumber(l), c = overrideNumber(r);
  if (!a.is_number || !c.is_number)
    return Fail(text::Errorf("operator %s cannot be used with %s and %s", BinOpText(op), TypeTag(l), TypeTag(r)));
  // The integer paths need both sides to be integers; one float turns the whole operation into
  // floating point.
  const bool ints = a.is_int && c.is_int;
  switch (op) {
    case BinOp::kAdd:
    case BinOp::kSub:
    case BinOp::kMul: {
      if (!ints) {
        double v = op == BinOp::kAdd ? a.f + c.f : op == BinOp::kSub ? a.f - c.f : a.f * c.f;
        return Value(v);
      }
      // Unsigned arithmetic wraps where signed overflow would be undefined: 2^63 - 1 plus 1 comes
      // back from Wrap as -2^63.
      uint64_t x = static_cast<uint64_t>(ToInt(a.f)), y = static_cast<uint64_t>(ToInt(c.f));
      uint64_t v = op == BinOp::kAdd ? x + y : op == BinOp::kSub ? x - y : x * y;
      return Value(Wrap(v));
    }
    case BinOp::kDiv:
      // Division is done in floating point even for two integers, so 7 / 2 gives 3.5 and 1 / 0
      // gives infinity, not an error.
      return Value(a.f / c.f);
    case BinOp::kMod: {
      if (!ints) return Value(std::fmod(a.f, c.f));
      int64_t x = ToInt(a.f), y = ToInt(c.f);
      if (y == 0) return Fail(Error("cannot modulo by zero"));
      if (y == -1) return Value(int64_t{0});  // INT64_MIN % -1 would trap
      // The sign follows the left side, as in C++: -7 % 3 gives -1.
      return Value(x % y);
    }
    default:
      return Fail(text::Errorf("unsupported numeric operator %q", BinOpText(op)));
  }
}

Result<std::string> Repeat(const std::string& s, const Value& count, Budget& b) {
  if (!count.IsInt() || (count.kind() == value::Kind::kInt && count.AsInt() < 0))
    return Fail(Error("string multiplier must be a non-negative integer"));
  uint64_t n = count.AsUint();
  // The cap must come before the multiplication below, because it is what bounds the product.
  if (n > 10'000'000) return Fail(Error("string multiplier cannot exceed 10 million"));
  uint64_t size = static_cast<uint64_t>(s.size()) * n;  // both bounded: no overflow
  // The budget is asked before any memory is reserved, so a refused repeat builds nothing. For
  // "ab" and 3 it is asked for 6 bytes.
  if (auto e = b.CheckString(size)) return Fail(*e);
  if (auto e = b.Bytes(size)) return Fail(*e);
  std::string out;
  out.reserve(size);
  for (uint64_t i = 0; i < n; ++i) out += s;
  return out;
}

Result<Value> Concat(std::string left, std::string_view right, Budget& b) {
  if (auto e = b.CheckString(left.size() + right.size())) return Fail(*e);
  if (auto e = b.Bytes(left.size() + right.size())) return Fail(*e);
  left += right;
  return Value(std::move(left));
}

bool IsScalar(const Value& v) { return !v.IsSequence() && !v.IsMapping(); }

// Deep merge into a copy of l, leaving both inputs untouched. Only a key that holds a mapping on
// both sides is merged further; otherwise the value from r wins, sequences included. {a: {x: 1},
// b: 2} with {a: {y: 3}, b: 4} gives {a: {x: 1, y: 3}, b: 4}.
Result<Value> MergeMaps(const Value& l, const Value& r, Budget& b, int depth) {
  if (depth > b.limits().max_depth) return Fail(DepthError(b.limits().max_depth));
  auto out = Clone(l, b, depth);
  if (!out) return out;
  value::Mapping& m = out->AsMapping();
  for (const auto& en : r.AsMapping()) {
    // The charge grows with the size of m, since each key of r is looked up in it.
    if (auto e = b.Step(1 + ScanSteps(m.size()))) return Fail(*e);
    Value* cur = FindKey(m, en.key);
    if (cur && cur->IsMapping() && en.value.IsMapping()) {
      auto merged = MergeMaps(*cur, en.value, b, depth + 1);
      if (!merged) return merged;
      *cur = std::move(*merged);
      continue;
    }
    auto c = Clone(en.value, b, depth + 1);
    if (!c) return c;
    if (cur)
      *cur = std::move(*c);
    else
      m.Set(en.key, std::move(*c));
  }
  return out;
}

}  // namespace

// Gives -1, 0 or 1 for two numbers or two strings, and an error for other pairs. Strings are
// ordered by their bytes, so "10" comes before "9".
Result<int> compareOverrideValues(const Value& l, const Value& r) {
  NumberInfo a = overrideNumber(l);
  if (a.is_number) {
    NumberInfo c = overrideNumber(r);
    if (!c.is_number) return Fail(text::Errorf("cannot compare number and %s", TypeTag(r)));
    return a.f < c.f ? -1 : a.f > c.f ? 1 : 0;
  }
  if (l.IsString() && r.IsString()) {
    int c = l.AsString().compare(r.AsString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return Fail(text::Errorf("cannot compare %s and %s", TypeTag(l), TypeTag(r)));
}

bool overrideYQEqual(const Value& l, const Value& r) {
  // Collections are equal to nothing here, not even to themselves, so != on two identical
  // sequences gives true.
  if (!IsScalar(l) || !IsScalar(r)) return false;
  if (l.IsNull() || r.IsNull()) return l.IsNull() && r.IsNull();
  NumberInfo a = overrideNumber(l), c = overrideNumber(r);
  // An integer and a float differ even at the same value: 1 == 1.0 is false, though neither orders
  // before the other in compareOverrideValues.
  if (a.is_number && c.is_number) return a.is_int == c.is_int && a.f == c.f;
  return PrintForm(l) == PrintForm(r);
}

Result<Value> evaluateOverrideBinary(BinOp op, const Value& l, const Value& r, Budget& b) {
  switch (op) {
    case BinOp::kAdd:
      if (l.IsNull()) return Clone(r, b);
      if (l.IsString()) {
        if (r.IsNull()) return Concat(l.AsString(), "", b);
        if (r.IsString() || r.IsBool() || r.IsNumber()) return Concat(l.AsString(), PrintForm(r), b);
        return Fail(text::Errorf("cannot add string and %s", TypeTag(r)));
      }
      if (l.IsSequence()) {
        const auto& ls = l.AsSequence();
        // A sequence on the right adds its elements, null adds nothing, and any other value, a
        // mapping included, is appended as one element. The final length is checked before
        // anything is copied.
        uint64_t extra = r.IsNull() ? 0 : r.IsSequence() ? r.AsSequence().size() : 1;
        if (auto e = b.CheckSequence(ls.size() + extra)) return Fail(*e);
        auto out = Clone(l, b);
        if (!out) return out;
        if (r.IsSequence()) {
          for (const Value& v : r.AsSequence()) {
            // Depth 1, because the copy will sit one level below the result.
            auto c = Clone(v, b, 1);
            if (!c) return c;
            out->AsSequence().push_back(std::move(*c));
          }
        } else if (!r.IsNull()) {
          auto c = Clone(r, b, 1);
          if (!c) return c;
          out->AsSequence().push_back(std::move(*c));
        }
        return out;
      }
      if (l.IsMapping()) {
        if (!r.IsMapping()) return Fail(text::Errorf("cannot add mapping and %s", TypeTag(r)));
        auto out = Clone(l, b);
        if (!out) return out;
        // Addition merges only the top level: {a: {x: 1}} + {a: {y: 2}} gives {a: {y: 2}}, where
        // multiplication would keep both inner keys.
        for (const auto& en : r.AsMapping()) {
          auto c = Clone(en.value, b, 1);
          if (!c) return c;
          if (auto e = b.Step(ScanSteps(out->AsMapping().size()))) return Fail(*e);
          if (Value* cur = FindKey(out->AsMapping(), en.key))
            *cur = std::move(*c);
          else
            out->AsMapping().Set(en.key, std::move(*c));
        }
        return out;
      }
      if ((l.IsBool() || l.IsNumber()) && r.IsString()) return Concat(PrintForm(l), r.AsString(), b);
      return Numbers(op, l, r);
    case BinOp::kSub:
      // A null left side yields the right side as it is, without a change of sign.
      if (l.IsNull()) return Clone(r, b);
      if (l.IsSequence()) {
        if (!r.IsSequence()) return Fail(text::Errorf("%s cannot be subtracted from !!seq", TypeTag(r)));
        const auto& ls = l.AsSequence();
        const auto& rs = r.AsSequence();
        // Charges the worst case of comparing each pair up front. The minimum of 1 makes an empty
        // right side still cost one step per element copied.
        if (auto e = b.Step(static_cast<uint64_t>(ls.size()) * std::max<uint64_t>(rs.size(), 1))) return Fail(*e);
        value::Sequence out;
        for (const Value& v : ls) {
          bool found = false;
          for (const Value& w : rs) {
            auto eq = overrideEqual(v, w);
            if (!eq) return Fail(eq.error());
            if (*eq) {
              found = true;
              break;
            }
          }
          // Drops every occurrence and keeps the order of the rest: [1, 2, 1] - [1] gives [2].
          if (found) continue;
          auto c = Clone(v, b, 1);
          if (!c) return c;
          out.push_back(std::move(*c));
        }
        return Value(std::move(out));
      }
      return Numbers(op, l, r);
    case BinOp::kMul:
      if (r.IsNull()) return Clone(l, b);
      if (l.IsNull() && (r.IsSequence() || r.IsMapping())) return Clone(r, b);
      if (l.IsMapping()) {
        if (!r.IsMapping()) return Fail(text::Errorf("cannot multiply mapping and %s", TypeTag(r)));
        return MergeMaps(l, r, b, 0);
      }
      // Two sequences are not combined: the right one replaces the left.
      if (l.IsSequence() && r.IsSequence()) return Clone(r, b);
      if (l.IsString()) {
        auto s = Repeat(l.AsString(), r, b);
        if (!s) return Fail(s.error());
        return Value(std::move(*s));
      }
      // Repetition works in either order, so 3 * "ab" equals "ab" * 3. With two strings the branch
      // above runs and Repeat rejects the right one as a count.
      if (r.IsString()) {
        auto s = Repeat(r.AsString(), l, b);
        if (!s) return Fail(s.error());
        return Value(std::move(*s));
      }
      return Numbers(op, l, r);
    case BinOp::kDiv:
      if (l.IsString()) {
        if (!r.IsString()) return Fail(text::Errorf("operator / cannot be used with !!str and %s", TypeTag(r)));
        // An empty string splits into no parts at all, not into one empty part.
        if (l.AsString().empty()) return Value(value::Sequence{});
        auto parts = SplitString(l.AsString(), r.AsString(), b);
        if (!parts) return Fail(parts.error());
        value::Sequence out;
        out.reserve(parts->size());
        for (std::string& p : *parts) out.emplace_back(std::move(p));
        return Value(std::move(out));
      }
      return Numbers(op, l, r);
    case BinOp::kMod:
      return Numbers(op, l, r);
    case BinOp::kLt:
    case BinOp::kLe:
    case BinOp::kGt:
    case BinOp::kGe: {
      if (!IsScalar(l) || !IsScalar(r)) return Fail(text::Errorf("cannot compare %s and %s", TypeTag(l), TypeTag(r)));
      if (!l.IsNull() && !r.IsNull()) {
        auto o = compareOverrideValues(l, r);
        if (!o) return Fail(o.error());
        switch (op) {
          case BinOp::kLt: return Value(*o < 0);
          case BinOp::kLe: return Value(*o <= 0);
          case BinOp::kGt: return Value(*o > 0);
          default: return Value(*o >= 0);
        }
      }
      if (!l.IsNull()) return Value(false);
      // Two nulls satisfy <= and >= but not < or >. With null on just one side all four operators
      // give false, so null < 1 and null >= 1 are both false.
      if (r.IsNull()) return Value(op == BinOp::kLe || op == BinOp::kGe);
      return Value(false);
    }
    case BinOp::kEq:
      return Value(overrideYQEqual(l, r));
    case BinOp::kNe:
      return Value(!overrideYQEqual(l, r));
    case BinOp::kAnd:
      // Both operands arrive already evaluated, and the result is a bool, not one of the operands.
      return Value(Truthy(l) && Truthy(r));
    case BinOp::kOr:
      return Value(Truthy(l) || Truthy(r));
    case BinOp::kAlt:
      // Gives back a copy of one operand, not a bool; the right one is returned even if it is not
      // truthy either.
      return Truthy(l) ? Clone(l, b) : Clone(r, b);
  }
  return Fail(text::Errorf("unsupported operator %q", BinOpText(op)));
}

}  // namespace zarvo::override
