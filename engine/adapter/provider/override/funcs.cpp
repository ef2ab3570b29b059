// The plain and the stream functions of the expression language.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::override {

namespace {

using Args = std::vector<std::optional<Item>>;

// Renders the accepted counts for an error message: {1, 2} becomes "[1 2]". A size above 1 means a
// number already follows the bracket, so the next one needs a space.
std::string CountsText(std::initializer_list<int> counts) {
  std::string out = "[";
  for (int c : counts) {
    if (out.size() > 1) out += ' ';
    out += std::to_string(c);
  }
  return out + "]";
}

// Passes when the number of arguments equals one of the listed counts. A function with an optional
// argument lists both counts, as {1, 2} does for test and {0, 1} for flatten.
std::optional<Error> CheckCount(std::string_view name, const Args& args, std::initializer_list<int> counts) {
  for (int c : counts)
    if (static_cast<size_t>(c) == args.size()) return std::nullopt;
  return text::Errorf("%s expects %s arguments, got %d", name, CountsText(counts), args.size());
}

// The index is not checked here, so CheckCount must have passed first. An argument without a
// result fails just like one of another type. The returned pointer leads into the argument's value
// and is valid only while args holds it. The message counts arguments from 1.
Result<const std::string*> StringArg(std::string_view name, const Args& args, size_t index) {
  const auto& a = args[index];
  if (!a || !(*a)->IsString()) return Fail(text::Errorf("%s argument %d must be a string", name, index + 1));
  return &(*a)->AsString();
}

// The size bound is tested before the bytes are charged, so an oversized string fails with the
// bound's error and uses up none of the byte budget.
Result<Value> MakeString(std::string s, Budget& b) {
  if (auto e = b.CheckString(s.size())) return Fail(*e);
  if (auto e = b.Bytes(s.size())) return Fail(*e);
  return Value(std::move(s));
}

// Containment is looser than equality: a mapping needs only the needle's keys, a sequence needs a
// match for each needle element in any order, and a string needs only the substring. An empty
// needle mapping or sequence is therefore contained in any value of its kind. Both the depth bound
// and the step budget are checked on entry, as the nested loops can multiply the work.
Result<bool> Contains(const Value& h, const Value& n, Budget& b, int depth) {
  if (depth > b.limits().max_depth) return Fail(DepthError(b.limits().max_depth));
  if (auto e = b.Step()) return Fail(*e);
  // Equality is tried first, and containment only when it fails. This is what lets numbers, bools
  // and nulls match, since Contains itself answers false for them. An error and a true result both
  // leave through the first return.
  auto match = [&](const Value& hv, const Value& nv) -> Result<bool> {
    auto eq = overrideEqual(hv, nv, depth + 1);
    if (!eq || *eq) return eq;
    return Contains(hv, nv, b, depth + 1);
  };
  switch (h.kind()) {
    case value::Kind::kMapping: {
      if (!n.IsMapping()) return false;
      for (const auto& en : n.AsMapping()) {
        // The lookup below scans the haystack mapping, so each needle key is charged in proportion
        // to its size: 4000 entries cost 1000 steps per key.
        if (auto e = b.Step(ScanSteps(h.AsMapping().size()))) return Fail(*e);
        const Value* hv = h.AsMapping().Find(en.key);
        if (!hv) return false;
        auto m = match(*hv, en.value);
        if (!m || !*m) return m;
      }
      return true;
    }
    case value::Kind::kSequence: {
      // Searches the haystack for one needle element. Matched elements are not used up, so [1]
      // contains [1, 1].
      auto one = [&](const Value& nv) -> Result<bool> {
        for (const Value& hv : h.AsSequence()) {
          if (auto e = b.Step()) return Fail(*e);
          auto m = match(hv, nv);
          if (!m || *m) return m;
        }
        return false;
      };
      // Only nested calls can bring a needle of another kind here, because callFunction demands a
      // sequence for a sequence at the top level. Such a needle is looked up as if it were a
      // single element.
      if (!n.IsSequence()) return one(n);
      for (const Value& nv : n.AsSequence()) {
        auto m = one(nv);
        if (!m || !*m) return m;
      }
      return true;
    }
    case value::Kind::kString:
      return n.IsString() && h.AsString().find(n.AsString()) != std::string::npos;
    default:
      return false;
  }
}

// Gives the order across types: null, bool, number, string, then mappings and sequences.
// CompareSort switches on these numbers, so the two must change together.
int SortRank(const Value& v) {
  if (v.IsNull()) return 0;
  if (v.IsBool()) return 1;
  if (v.IsNumber()) return 2;
  if (v.IsString()) return 3;
  return 4;
}

// Values of different rank are ordered by rank alone, so a number comes before a string whatever
// they hold. Within a rank, false precedes true, and numbers and strings go to
// compareOverrideValues. Two values of rank 4 have no order between them and yield the error.
Result<int> CompareSort(const Value& l, const Value& r) {
  int a = SortRank(l), c = SortRank(r);
  if (a != c) return a < c ? -1 : 1;
  switch (a) {
    case 0: return 0;
    case 1: return l.AsBool() == r.AsBool() ? 0 : l.AsBool() ? 1 : -1;
    case 2:
    case 3: return compareOverrideValues(l, r);
    default: return Fail(Error("sort only supports scalar array values in override-expr"));
  }
}

// Builds the text by which unique recognises duplicates. The key carries no type, so scalars of
// different types with the same print form count as one value. Mappings and sequences are compared
// by their YAML text.
Result<std::string> UniqueKey(const Value& v, Budget& b) {
  if (v.IsNull()) return std::string("null");
  if (v.IsScalar()) return PrintForm(v);
  return YAMLText(v, b, false);
}

// Appends to one shared output across all levels, so the sequence bound applies to the total and
// not to each nested part. A negative depth means no limit and stays -1 on the way down; 0 copies
// nested sequences whole. With depth 1, [1, [2, [3]]] becomes [1, 2, [3]]. The level is counted
// separately, which keeps the recursion within max_depth even when depth is unlimited.
std::optional<Error> Flatten(const value::Sequence& s, int64_t depth, value::Sequence& out, Budget& b, int level) {
  if (level > b.limits().max_depth) return DepthError(b.limits().max_depth);
  for (const Value& v : s) {
    if (v.IsSequence() && depth != 0) {
      if (auto e = Flatten(v.AsSequence(), depth < 0 ? -1 : depth - 1, out, b, level + 1)) return e;
      continue;
    }
    if (auto e = b.CheckSequence(out.size() + 1)) return e;
    auto c = Clone(v, b, level + 1);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  return std::nullopt;
}

// Numbers pass through unchanged. Text is read as an integer first and as a float only if that
// fails, so "12" stays an integer while "1.5" becomes a float. Each prefix selects its base:
// "0x1F" gives 31 and "0o17" gives 15.
Result<std::optional<Value>> ToNumber(const Value& in) {
  if (in.IsNumber()) return std::optional<Value>(in);
  if (!in.IsString()) return Fail(Error("tonumber requires string or number input"));
  const std::string& s = in.AsString();
  auto bad = [&] { return Fail(text::Errorf("cannot convert %q to number", s)); };
  std::string_view sv = s;
  Result<int64_t> i = Fail(text::ErrSyntax());
  if (sv.starts_with("0x") || sv.starts_with("0X")) {
    i = text::ParseInt(sv.substr(2), 16, 64);
  } else if (sv.starts_with("0o")) {
    i = text::ParseInt(sv.substr(2), 8, 64);
  } else if (sv.starts_with("0b") || sv.starts_with("0B")) {
    // Returns at once, so a binary prefix never reaches the float parser below.
    return bad();
  } else {
    i = text::ParseInt(sv, 10, 64);
  }
  if (i) return std::optional<Value>(Value(*i));
  // Receives the whole text, prefix included, after any failed integer parse. Decimal digits too
  // large for 64 bits also end up here and can still become a float.
  auto f = text::ParseFloat(sv, 64);
  if (f) return std::optional<Value>(Value(*f));
  return bad();
}

// $name, ${name} and $$ of the replacement text; a name is the longest run
// of letters, digits and "_"; an all-digit name is a group number.
void Expand(std::string_view tmpl, const re2::RE2& re, const std::vector<re2::StringPiece>& groups,
            std::string& out) {
  // Group numbers by name, used for names that are not all digits.
  const auto& names = re.NamedCapturingGroups();
  auto is_name = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  for (size_t i = 0; i < tmpl.size();) {
    char c = tmpl[i];
    // A "$" as the last character has nothing to introduce and is copied as it is.
    if (c != '$' || i + 1 >= tmpl.size()) {
      out += c;
      ++i;
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::string_view name;
    size_t next = 0;
    if (tmpl[i + 1] == '{') {
      size_t j = i + 2;
      while (j < tmpl.size() && is_name(tmpl[j])) ++j;
      // An empty, unclosed or otherwise malformed brace form is not an error. Only the "$" is
      // written, and the scan resumes at the brace, so "${a-b}" comes out unchanged.
      if (j == i + 2 || j >= tmpl.size() || tmpl[j] != '}') {
        out += '$';
        ++i;
        continue;
      }
      name = tmpl.substr(i + 2, j - i - 2);
      next = j + 1;
    } else {
      // The longest run is taken, so "$1x" refers to a group named "1x" and not to group 1
      // followed by "x"; that needs "${1}x".
      size_t j = i + 1;
      while (j < tmpl.size() && is_name(tmpl[j])) ++j;
      if (j == i + 1) {
        out += '$';
        ++i;
        continue;
      }
      name = tmpl.substr(i + 1, j - i - 1);
      next = j;
    }
    i = next;
    int group = -1;
    if (std::all_of(name.begin(), name.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      auto n = text::ParseInt(name, 10, 64);
      // The groups include the whole match at index 0, so "$0" inserts all of it. A number past
      // the last group, or one too large to parse, leaves the group at -1 and expands to nothing.
      if (n && *n < static_cast<int64_t>(groups.size())) group = static_cast<int>(*n);
    } else {
      auto it = names.find(std::string(name));
      if (it != names.end()) group = it->second;
    }
    // RE2 gives a null data pointer to a group that took no part in the match. Such groups, like
    // unknown names, add nothing to the output.
    if (group >= 0 && groups[static_cast<size_t>(group)].data() != nullptr)
      out.append(groups[static_cast<size_t>(group)].data(), groups[static_cast<size_t>(group)].size());
  }
}

// Replaces every match, from left to right. last_end marks how much of the source has been copied,
// and search is where the next match may start; they differ after empty matches. With pattern "b*"
// and replacement "X", "abc" becomes "XaXcX".
Result<Value> Substitute(const std::string& src, const re2::RE2& re, const std::string& repl, Budget& b) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::string out;
  size_t last_end = 0, search = 0;
  // The end position itself is searched too, because a pattern may match the empty text there.
  while (search <= src.size()) {
    if (auto e = b.Step()) return Fail(*e);
    if (!re.Match(src, search, src.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    // The groups point into src, so subtracting its start yields the offset of the match.
    size_t a = static_cast<size_t>(groups[0].data() - src.data());
    size_t e = a + groups[0].size();
    out.append(src, last_end, a - last_end);
    // An empty match directly after the previous match is not replaced. In the "abc" example, "b"
    // ends at offset 2 and "b*" matches emptily there again; without this test a second "X" would
    // be written. The test for 0 admits an empty match at the very start, where last_end is still
    // 0.
    if (e > last_end || a == 0) Expand(repl, re, groups, out);
    // Tested after each replacement, so a short source with a long replacement stops at the bound
    // instead of first building the full result.
    if (auto err = b.CheckString(out.size())) return Fail(*err);
    last_end = e;
    // After an empty match the search must advance or the loop would not end. It moves by a whole
    // character so that no match starts inside a multibyte one. At the end of the source the width
    // of 1 takes search past the size and ends the loop.
    size_t width = search < src.size() ? static_cast<size_t>(text::DecodeRune(std::string_view(src).substr(search)).size) : 1;
    if (search + width > e)
      search += width;
    else if (search + 1 > e)
      ++search;
    else
      search = e;
  }
  out.append(src, last_end);
  return MakeString(std::move(out), b);
}

}  // namespace

// An empty separator splits into single characters; any other one splits at each occurrence. Empty
// pieces are kept: "a,,b," split by "," gives "a", "", "b" and "". An empty text gives no pieces
// with an empty separator, but one empty piece otherwise.
Result<std::vector<std::string>> SplitString(std::string_view s, std::string_view sep, Budget& b) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // The byte length is never below the number of characters, so passing with it is enough. The
    // characters are counted only when the cheap test fails, and that count decides.
    if (auto e = b.CheckSequence(s.size())) {
      if (auto e2 = b.CheckSequence(text::RuneCount(s))) return Fail(*e2);
    }
    if (auto e = b.Bytes(s.size() * (sizeof(Value) + 8))) return Fail(*e);
    for (size_t i = 0; i < s.size();) {
      size_t w = static_cast<size_t>(text::DecodeRune(s.substr(i)).size);
      // Guarantees progress even if the decoder reports a width of zero.
      if (w == 0) w = 1;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  // Counts the pieces before creating any, one more than the separators, so both limits are tested
  // before memory is taken. The search skips the whole separator each time, exactly as the
  // splitting loop does, which keeps the two counts equal.
  uint64_t count = 1;
  for (size_t p = s.find(sep); p != std::string_view::npos; p = s.find(sep, p + sep.size())) ++count;
  if (auto e = b.CheckSequence(count)) return Fail(*e);
  if (auto e = b.Bytes(count * sizeof(Value) + s.size())) return Fail(*e);
  out.reserve(count);
  size_t start = 0;
  for (size_t p = s.find(sep); p != std::string_view::npos; p = s.find(sep, start)) {
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Arguments arrive already evaluated, and an empty one means that its expression had no result.
// The cases check the argument count before they touch args, since neither indexing nor StringArg
// checks the range. An empty return means no result, which differs from returning a null value.
Result<std::optional<Value>> callFunction(Func f, const Item& input, Args& args, Budget& b) {
  using R = std::optional<Value>;
  const Value& in = *input;
  const std::string_view name = FuncName(f);
  auto count = [&](std::initializer_list<int> c) { return CheckCount(name, args, c); };
  switch (f) {
    case Func::kAll:
    case Func::kAny: {
      if (auto e = count({0})) return Fail(*e);
      if (!in.IsSequence()) return Fail(text::Errorf("%s only supports arrays, got %s", name, TypeTag(in)));
      // One loop serves both functions by looking for the value that settles the answer: a truthy
      // element makes any true, a falsy one makes all false. For an empty array any is false and
      // all is true.
      bool want = f == Func::kAny;
      for (const Value& v : in.AsSequence())
        if (Truthy(v) == want) return R(Value(want));
      return R(Value(!want));
    }
    case Func::kNot:
      if (auto e = count({0})) return Fail(*e);
      return R(Value(!Truthy(in)));
    case Func::kSelect:
      if (auto e = count({1})) return Fail(*e);
      // A condition without a result counts as false, so the input is dropped and no error is
      // raised.
      if (args[0] && Truthy(**args[0])) {
        auto c = Clone(in, b);
        if (!c) return Fail(c.error());
        return R(std::move(*c));
      }
      return R();
    case Func::kHas: {
      if (auto e = count({1})) return Fail(*e);
      if (in.IsMapping()) {
        auto k = StringArg(name, args, 0);
        if (!k) return Fail(k.error());
        return R(Value(in.AsMapping().Contains(**k)));
      }
      if (in.IsSequence()) {
        if (!args[0] || !(*args[0])->IsInt()) return R(Value(false));
        const Value& a = **args[0];
        int64_t n = static_cast<int64_t>(in.AsSequence().size());
        if (a.kind() == value::Kind::kUint) return R(Value(false));  // beyond any length
        int64_t i = a.AsInt();
        // A negative index counts from the end. For 3 elements, -1 becomes 2 and is present, while
        // -4 is mapped to -1 and fails the range test below.
        if (i < 0) i = i < -n ? -1 : i + n;
        return R(Value(i >= 0 && i < n));
      }
      return R(Value(false));
    }
    case Func::kType:
      if (auto e = count({0})) return Fail(*e);
      return R(Value(std::string(TypeTag(in))));
    case Func::kLength:
      if (auto e = count({0})) return Fail(*e);
      switch (in.kind()) {
        case value::Kind::kNull: return R(Value(int64_t{0}));
        case value::Kind::kMapping: return R(Value(static_cast<int64_t>(in.AsMapping().size())));
        case value::Kind::kSequence: return R(Value(static_cast<int64_t>(in.AsSequence().size())));
        // Counts bytes, not characters, so "é" in UTF-8 has length 2.
        case value::Kind::kString: return R(Value(static_cast<int64_t>(in.AsString().size())));
        default: return R(Value(static_cast<int64_t>(PrintForm(in).size())));
      }
    case Func::kTostring: {
      if (auto e = count({0})) return Fail(*e);
      if (in.IsString()) return R(in);
      auto y = YAMLText(in, b);
      if (!y) return Fail(y.error());
      return R(Value(std::move(*y)));
    }
    case Func::kTonumber:
      if (auto e = count({0})) return Fail(*e);
      return ToNumber(in);
    case Func::kTrim:
    case Func::kUpcase:
    case Func::kDowncase: {
      if (auto e = count({0})) return Fail(*e);
      if (!in.IsString()) return Fail(text::Errorf("%s requires string input", name));
      const std::string& s = in.AsString();
      std::string out = f == Func::kTrim     ? std::string(text::TrimSpace(s))
                        : f == Func::kUpcase ? text::ToUpper(s)
                                             : text::ToLower(s);
      auto v = MakeString(std::move(out), b);
      if (!v) return Fail(v.error());
      return R(std::move(*v));
    }
    case Func::kTest: {
      if (auto e = count({1, 2})) return Fail(*e);
      if (args.size() == 2) {
        auto o = StringArg(name, args, 1);
        if (!o) return Fail(o.error());
        // Options made up only of "g" are accepted and have no effect, as the function merely
        // reports whether there is a match.
        if ((*o)->find_first_not_of('g') != std::string::npos)
          return Fail(text::Errorf("unsupported test options %q", **o));
      }
      if (!in.IsString()) return Fail(text::Errorf("%s requires string input", name));
      auto p = StringArg(name, args, 0);
      if (!p) return Fail(p.error());
      // The compiled pattern is borrowed from the budget, which owns the patterns in its map, so
      // it must not be freed here.
      auto re = b.Regex(**p);
      if (!re) return Fail(re.error());
      return R(Value(re2::RE2::PartialMatch(in.AsString(), **re)));
    }
    case Func::kSub: {
      if (auto e = count({2})) return Fail(*e);
      if (!in.IsString()) return Fail(text::Errorf("%s requires string input", name));
      auto p = StringArg(name, args, 0);
      if (!p) return Fail(p.error());
      auto re = b.Regex(**p);
      if (!re) return Fail(re.error());
      auto r = StringArg(name, args, 1);
      if (!r) return Fail(r.error());
      auto v = Substitute(in.AsString(), **re, **r, b);
      if (!v) return Fail(v.error());
      return R(std::move(*v));
    }
    case Func::kSplit: {
      if (auto e = count({1})) return Fail(*e);
      // Null input gives no result and not an error, and the separator is not looked at in that
      // case.
      if (in.IsNull()) return R();
      if (!in.IsString()) return Fail(Error("split requires string input"));
      auto sep = StringArg(name, args, 0);
      if (!sep) return Fail(sep.error());
      auto parts = SplitString(in.AsString(), **sep, b);
      if (!parts) return Fail(parts.error());
      value::Sequence out;
      out.reserve(parts->size());
      for (std::string& p : *parts) out.emplace_back(std::move(p));
      return R(Value(std::move(out)));
    }
    case Func::kJoin: {
      if (auto e = count({1})) return Fail(*e);
      if (!in.IsSequence()) return Fail(Error("join requires array input"));
      auto sep = StringArg(name, args, 0);
      if (!sep) return Fail(sep.error());
      std::vector<std::string> texts;
      uint64_t total = 0;
      for (const Value& v : in.AsSequence()) {
        // Nulls, mappings and sequences count as empty text but keep their place between
        // separators: [1, null, "a"] joined by "-" gives "1--a".
        texts.push_back(v.IsString() ? v.AsString() : (v.IsBool() || v.IsNumber()) ? PrintForm(v) : std::string());
        // Adds a separator for every element, one more than the output holds, so the total is an
        // upper bound that suffices for the reservation below.
        total += texts.back().size() + (**sep).size();
        if (auto e = b.CheckString(total)) return Fail(*e);
      }
      std::string out;
      out.reserve(total);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += **sep;
        out += texts[i];
      }
      auto v = MakeString(std::move(out), b);
      if (!v) return Fail(v.error());
      return R(std::move(*v));
    }
    case Func::kKeys: {
      if (auto e = count({0})) return Fail(*e);
      value::Sequence out;
      if (in.IsMapping()) {
        // The keys are copied in stored order and then sorted, so the result does not depend on
        // the order within the mapping. For an array the keys are its indexes from 0.
        for (const auto& en : in.AsMapping()) out.push_back(en.key);
        std::stable_sort(out.begin(), out.end(),
                         KeyLess);
      } else if (in.IsSequence()) {
        for (size_t i = 0; i < in.AsSequence().size(); ++i) out.emplace_back(static_cast<int64_t>(i));
      } else {
        return Fail(text::Errorf("%s cannot be used with %s", name, TypeTag(in)));
      }
      if (auto e = b.Bytes(out.size() * sizeof(Value))) return Fail(*e);
      return R(Value(std::move(out)));
    }
    case Func::kSort: {
      if (auto e = count({0})) return Fail(*e);
      if (!in.IsSequence()) return Fail(text::Errorf("sort only supports arrays in override-expr, got %s", TypeTag(in)));
      // Sorting works in place, so it needs its own copy; the input may be shared with other
      // items.
      auto c = Clone(in, b);
      if (!c) return Fail(c.error());
      auto& s = c->AsSequence();
      // The cost is charged before sorting, at a flat 20 steps per element, because the comparator
      // has no way to stop the sort when a budget runs out.
      if (auto e = b.Step(s.size() * 20)) return Fail(*e);
      // std::stable_sort cannot pass on an error, so the comparator keeps the first one and
      // answers false from then on for failing pairs. The half-sorted copy is discarded once the
      // error is found after the sort.
      std::optional<Error> first;
      std::stable_sort(s.begin(), s.end(), [&](const Value& x, const Value& y) {
        auto o = CompareSort(x, y);
        if (!o) {
          if (!first) first = o.error();
          return false;
        }
        return *o < 0;
      });
      if (first) return Fail(*first);
      return R(std::move(*c));
    }
    case Func::kUnique: {
      if (auto e = count({0})) return Fail(*e);
      if (!in.IsSequence()) return Fail(text::Errorf("unique only supports arrays, got %s", TypeTag(in)));
      std::unordered_set<std::string> seen;
      value::Sequence out;
      for (const Value& v : in.AsSequence()) {
        if (auto e = b.Step()) return Fail(*e);
        auto k = UniqueKey(v, b);
        if (!k) return Fail(k.error());
        // The first occurrence wins and the order is kept. Duplicates are skipped before the deep
        // copy, so they cost no copying.
        if (!seen.insert(std::move(*k)).second) continue;
        auto c = Clone(v, b, 1);
        if (!c) return Fail(c.error());
        out.push_back(std::move(*c));
      }
      return R(Value(std::move(out)));
    }
    case Func::kFlatten: {
      if (auto e = count({0, 1})) return Fail(*e);
      if (!in.IsSequence()) return Fail(text::Errorf("flatten only supports arrays, got %s", TypeTag(in)));
      // Without an argument, -1 makes Flatten descend through all levels.
      int64_t depth = -1;
      if (args.size() == 1) {
        const auto& a = args[0];
        if (!a || !(*a)->IsInt() || ((*a)->kind() == value::Kind::kInt && (*a)->AsInt() < 0))
          return Fail(Error("flatten depth must be a non-negative integer"));
        // An unsigned value is replaced by the largest signed depth and is not read through AsInt.
        // Flatten's own level bound still applies.
        depth = (*a)->kind() == value::Kind::kUint ? INT64_MAX : (*a)->AsInt();
      }
      value::Sequence out;
      if (auto e = Flatten(in.AsSequence(), depth, out, b, 0)) return Fail(*e);
      return R(Value(std::move(out)));
    }
    case Func::kReverse: {
      if (auto e = count({0})) return Fail(*e);
      if (!in.IsSequence()) return Fail(text::Errorf("reverse only supports arrays, got %s", TypeTag(in)));
      auto c = Clone(in, b);
      if (!c) return Fail(c.error());
      std::reverse(c->AsSequence().begin(), c->AsSequence().end());
      return R(std::move(*c));
    }
    case Func::kContains: {
      if (auto e = count({1})) return Fail(*e);
      static const Value kNull;
      const Value& needle = args[0] ? **args[0] : kNull;
      // A needle without a result is kept apart from a null one, although both look like null
      // through the reference. For a mapping or an array it produces an error that reports
      // "!!null".
      const bool marker = !args[0];
      if (in.IsMapping()) {
        if (marker || !needle.IsMapping())
          return Fail(text::Errorf("%s cannot check contained in !!map", marker ? "!!null" : TypeTag(needle)));
      } else if (in.IsSequence()) {
        if (marker || !needle.IsSequence())
          return Fail(text::Errorf("%s cannot check contained in !!seq", marker ? "!!null" : TypeTag(needle)));
      } else if (in.IsString()) {
        auto s = StringArg(name, args, 0);
        if (!s) return Fail(s.error());
        return R(Value(in.AsString().find(**s) != std::string::npos));
      } else {
        if (!needle.IsScalar())
          return Fail(text::Errorf("%s cannot check contained in %s", TypeTag(needle), TypeTag(in)));
        // Scalars with different type tags are simply not contained, without an error and without
        // calling overrideEqual.
        if (TypeTag(in) != TypeTag(needle)) return R(Value(false));
        auto eq = overrideEqual(in, needle);
        if (!eq) return Fail(eq.error());
        return R(Value(*eq));
      }
      auto r = Contains(in, needle, b, 0);
      if (!r) return Fail(r.error());
      return R(Value(*r));
    }
    // Every plain function has its own case above, so only stream functions, which belong to
    // callStreamFunction, get here.
    default:
      return Fail(text::Errorf("unsupported function %q", name));
  }
}

// ---- stream functions ----

namespace {

// Runs each expression on the same input, not on the output of the one before, and joins the
// results in the order of the expressions. The first error ends the run.
Result<Stream> ExpressionList(const std::vector<NodePtr>& exprs, const Item& in, Budget& b) {
  Stream out;
  for (const NodePtr& e : exprs) {
    auto s = evalStream(*e, in, b);
    if (!s) return s;
    out.insert(out.end(), s->begin(), s->end());
  }
  return out;
}

// The items alias the input through Sub, so nothing is copied and the parent stays alive as long
// as any of them. Mapping values come in sorted key order, which makes results independent of the
// stored order.
Result<Stream> CollectionValues(const Item& in) {
  Stream out;
  if (in->IsSequence()) {
    out.reserve(in->AsSequence().size());
    for (const Value& v : in->AsSequence()) out.push_back(Sub(in, v));
    return out;
  }
  if (in->IsMapping()) {
    for (const auto* en : SortedEntries(in->AsMapping())) out.push_back(Sub(in, en->value));
    return out;
  }
  return Fail(text::Errorf("expected array or mapping, got %s", TypeTag(*in)));
}

// Turns {b: 2, a: 1} into [{key: a, value: 1}, {key: b, value: 2}]. Array entries get integer keys
// from 0, which FromEntries refuses because it accepts only strings. Null input yields no result.
Result<std::optional<Value>> ToEntries(const Value& in, Budget& b) {
  if (in.IsNull()) return std::optional<Value>();
  value::Sequence out;
  auto entry = [&](Value key, const Value& v) -> std::optional<Error> {
    if (auto e = b.Bytes(2 * sizeof(value::MappingEntry) + sizeof(Value))) return e;
    auto c = Clone(v, b, 1);
    if (!c) return c.error();
    value::Mapping m;
    m.entries().push_back(value::MappingEntry{Value("key"), std::move(key)});
    m.entries().push_back(value::MappingEntry{Value("value"), std::move(*c)});
    out.emplace_back(std::move(m));
    return std::nullopt;
  };
  if (in.IsMapping()) {
    for (const auto* en : SortedEntries(in.AsMapping()))
      if (auto e = entry(en->key, en->value)) return Fail(*e);
    return std::optional<Value>(Value(std::move(out)));
  }
  if (in.IsSequence()) {
    int64_t i = 0;
    for (const Value& v : in.AsSequence())
      if (auto e = entry(Value(i++), v)) return Fail(*e);
    return std::optional<Value>(Value(std::move(out)));
  }
  return Fail(text::Errorf("%s has no keys", TypeTag(in)));
}

// The pointers are borrowed and must stay valid during the call. A repeated key keeps its first
// position but takes the last value: a=1, b=2, a=3 gives {a: 3, b: 2}. A null value is allowed, a
// missing one is an error. Entry numbers in the messages start at 0.
Result<Value> FromEntries(const std::vector<const Value*>& entries, Budget& b) {
  value::Mapping out;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Value& en = *entries[i];
    if (!en.IsMapping()) return Fail(text::Errorf("entry %d must be a mapping", i));
    const Value* k = en.AsMapping().Find(std::string_view("key"));
    if (!k) return Fail(text::Errorf("entry %d has no key", i));
    const Value* v = en.AsMapping().Find(std::string_view("value"));
    if (!v) return Fail(text::Errorf("entry %d has no value", i));
    if (!k->IsString()) return Fail(text::Errorf("entry %d key must be a string in override-expr", i));
    auto c = Clone(*v, b, 1);
    if (!c) return Fail(c.error());
    if (auto e = b.Bytes(sizeof(value::MappingEntry) + k->AsString().size())) return Fail(*e);
    // The index spares a scan of the output for each key. The current size is stored because that
    // is where a new entry is about to be appended.
    auto [it, fresh] = index.emplace(k->AsString(), out.size());
    if (fresh)
      out.entries().push_back(value::MappingEntry{Value(k->AsString()), std::move(*c)});
    else
      out.entries()[it->second].value = std::move(*c);
  }
  return Value(std::move(out));
}

Result<Stream> One(Value v, Budget& b) {
  auto item = Own(std::move(v), b);
  if (!item) return Fail(item.error());
  return Stream{std::move(*item)};
}

// Items may be parts of the input, so each is deep-copied into the new sequence. The copy starts
// at depth 1 because the values sit one level below the result.
Result<Value> SequenceOf(const Stream& s, Budget& b) {
  if (auto e = b.CheckSequence(s.size())) return Fail(*e);
  value::Sequence out;
  out.reserve(s.size());
  for (const Item& it : s) {
    auto c = Clone(*it, b, 1);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return Value(std::move(out));
}

}  // namespace

// Takes its arguments as unevaluated expressions, because they run once per element and not once
// on the whole input. Apart from null input to to_entries, success yields a stream of exactly one
// item, even where that item is a sequence.
Result<Stream> callStreamFunction(Func f, const std::vector<NodePtr>& args, const Item& input, Budget& b) {
  const std::string_view name = FuncName(f);
  const Value& in = *input;
  switch (f) {
    case Func::kMap:
    case Func::kFilter: {
      if (args.empty()) return Fail(text::Errorf("%s expects an expression", name));
      auto values = CollectionValues(input);
      if (!values) return Fail(text::Errorf("%s: %w", name, values.error()));
      Stream out;
      if (f == Func::kMap) {
        // The outer loop goes over the expressions, so results are grouped by expression: with two
        // of them, all results of the first precede those of the second. An expression may give
        // several results or none, hence the bound is tested on the growing output.
        for (const NodePtr& a : args) {
          auto s = evalStreamInputs(*a, *values, b);
          if (!s) return s;
          out.insert(out.end(), s->begin(), s->end());
          if (auto e = b.CheckSequence(out.size())) return Fail(*e);
        }
      } else {
        for (const Item& v : *values) {
          auto r = ExpressionList(args, v, b);
          if (!r) return r;
          // A value is kept once if any result of any expression is truthy, and dropped if there
          // are no results at all.
          if (std::any_of(r->begin(), r->end(), [](const Item& x) { return Truthy(*x); })) out.push_back(v);
        }
      }
      auto seq = SequenceOf(out, b);
      if (!seq) return Fail(seq.error());
      return One(std::move(*seq), b);
    }
    case Func::kAllC:
    case Func::kAnyC: {
      if (args.empty()) return Fail(text::Errorf("%s expects a condition", name));
      if (!in.IsSequence()) return Fail(text::Errorf("%s only supports arrays, got %s", name, TypeTag(in)));
      const bool any = f == Func::kAnyC;
      for (const Value& v : in.AsSequence()) {
        auto r = ExpressionList(args, Sub(input, v), b);
        if (!r) return r;
        // Only the first result of an element counts, and an element without one is ignored. If no
        // element decides, any is false and all is true.
        if (r->empty()) continue;
        if (Truthy(*r->front()) == any) return One(Value(any), b);
      }
      return One(Value(!any), b);
    }
    case Func::kMapValues: {
      if (args.empty()) return Fail(Error("map_values expects an expression"));
      if (!in.IsMapping() && !in.IsSequence())
        return Fail(text::Errorf("map_values only supports arrays and mappings, got %s", TypeTag(in)));
      // The expressions read the original while the results go into this copy, so no element sees
      // the change of another. Values are paired by position, which relies on the copy keeping the
      // input's order.
      auto copy = Clone(in, b);
      if (!copy) return Fail(copy.error());
      auto update = [&](const Value& original, Value& slot) -> std::optional<Error> {
        auto r = ExpressionList(args, Sub(input, original), b);
        if (!r) return r.error();
        // Without a result the old value stays in place; the entry is not removed. Of several
        // results only the first is used.
        if (r->empty()) return std::nullopt;
        auto c = Clone(*r->front(), b, 1);
        if (!c) return c.error();
        slot = std::move(*c);
        return std::nullopt;
      };
      if (in.IsMapping()) {
        auto& dst = copy->AsMapping().entries();
        const auto& src = in.AsMapping().entries();
        for (size_t i = 0; i < src.size(); ++i)
          if (auto e = update(src[i].value, dst[i].value)) return Fail(*e);
      } else {
        auto& dst = copy->AsSequence();
        const auto& src = in.AsSequence();
        for (size_t i = 0; i < src.size(); ++i)
          if (auto e = update(src[i], dst[i])) return Fail(*e);
      }
      return One(std::move(*copy), b);
    }
    case Func::kToEntries: {
      if (!args.empty()) return Fail(Error("to_entries expects no arguments"));
      auto r = ToEntries(in, b);
      if (!r) return Fail(r.error());
      if (!*r) return Stream{};
      return One(std::move(**r), b);
    }
    case Func::kFromEntries: {
      if (!args.empty()) return Fail(Error("from_entries expects no arguments"));
      if (!in.IsSequence()) return Fail(Error("from_entries only supports arrays"));
      std::vector<const Value*> entries;
      // These pointers lead into the input, which the caller's item keeps alive until FromEntries
      // has copied what it needs.
      for (const Value& v : in.AsSequence()) entries.push_back(&v);
      auto m = FromEntries(entries, b);
      if (!m) return Fail(m.error());
      return One(std::move(*m), b);
    }
    case Func::kWithEntries: {
      if (args.empty()) return Fail(Error("with_entries expects an expression"));
      if (!in.IsMapping()) return Fail(text::Errorf("with_entries only supports mappings, got %s", TypeTag(in)));
      auto entries = ToEntries(in, b);
      if (!entries) return Fail(entries.error());
      // The double dereference relies on the mapping check above, as ToEntries returns no result
      // only for null. The entries are then given an owner, because the items made by Sub alias it
      // and may outlive the loop step inside results.
      auto holder = Own(std::move(**entries), b);
      if (!holder) return Fail(holder.error());
      Stream results;
      for (const Value& en : (*holder)->AsSequence()) {
        // The number of results decides what becomes of an entry: none removes it, several add
        // several. Each must again be a mapping with a string key and a value, or FromEntries
        // fails.
        auto r = ExpressionList(args, Sub(*holder, en), b);
        if (!r) return r;
        results.insert(results.end(), r->begin(), r->end());
      }
      // Borrows from results, so that stream has to stay in place until FromEntries returns.
      std::vector<const Value*> ptrs;
      ptrs.reserve(results.size());
      for (const Item& it : results) ptrs.push_back(it.get());
      auto m = FromEntries(ptrs, b);
      if (!m) return Fail(m.error());
      return One(std::move(*m), b);
    }
    default:
      return Fail(text::Errorf("unsupported stream function %q", name));
  }
}

}  // namespace zarvo::override
