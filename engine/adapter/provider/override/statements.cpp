// Statements: filters, assignments and deletions applied to a proxy mapping.
#include <algorithm>
#include <span>

#include "engine/adapter/provider/override/expr.h"
#include "engine/common/text/format.h"

namespace zarvo::override {

namespace {

// A place reached while resolving a target. The path starts at the root and holds concrete keys
// and indexes instead of iterations, so a write can find the place again.
struct Selection {
  Item value;
  std::vector<PathSegment> path;
};

// Has static storage, so selections may borrow it for as long as they like.
const Value& NullValue() {
  static const Value kNull;
  return kNull;
}

// Walks the segments from seg to end depth first and appends one selection per place reached. It
// only reads: missing places come out as null with their path, which lets the later write create
// them. For ports [80, 8080], .ports[] yields the paths ports,0 and ports,1.
std::optional<Error> Expand(const Item& x, std::vector<PathSegment>& so_far, const PathSegment* seg,
                            const PathSegment* end, std::vector<Selection>& out, Budget& b) {
  if (auto e = b.Step()) return e;
  // so_far also holds the segments of earlier stages, so the limit applies to the whole path from
  // the root.
  if (so_far.size() > static_cast<size_t>(b.limits().max_depth)) return DepthError(b.limits().max_depth);
  if (seg == end) {
    out.push_back(Selection{x, so_far});
    return std::nullopt;
  }
  auto descend = [&](const Item& child, PathSegment step) -> std::optional<Error> {
    so_far.push_back(std::move(step));
    auto e = Expand(child, so_far, seg + 1, end, out, b);
    // Popped on failure too, so so_far is back to the shared prefix before the next sibling is
    // visited.
    so_far.pop_back();
    return e;
  };
  switch (seg->kind) {
    case PathSegment::kKey:
      if (x->IsNull()) return descend(Borrow(NullValue()), *seg);
      if (x->IsMapping()) {
        // Charged by the size of the mapping before the lookup, so repeated lookups in a huge
        // mapping run into the step limit.
        if (auto e = b.Step(ScanSteps(x->AsMapping().size()))) return e;
        const Value* v = x->AsMapping().Find(std::string_view(seg->key));
        return descend(v ? Sub(x, *v) : Borrow(NullValue()), *seg);
      }
      // A key into a scalar or a sequence selects nothing, and is not an error.
      return std::nullopt;
    case PathSegment::kIndex: {
      // The index is kept as written here, because null has no length to count a negative index
      // from.
      if (x->IsNull()) return descend(Borrow(NullValue()), *seg);
      if (!x->IsSequence()) return std::nullopt;
      const auto& s = x->AsSequence();
      int64_t n = static_cast<int64_t>(s.size());
      int64_t j = seg->index;
      // Negative indexes count from the end: with two elements -1 becomes 1, while -3 lies before
      // the start and selects nothing.
      if (j < 0) {
        if (j < -n) return std::nullopt;
        j += n;
      }
      // An index past the end selects null and keeps its position, and the write later pads the
      // sequence up to it.
      const Value& v = j < n ? s[static_cast<size_t>(j)] : NullValue();
      return descend(j < n ? Sub(x, v) : Borrow(v), PathSegment{PathSegment::kIndex, "", j});
    }
    case PathSegment::kIterate:
      // Null and scalars have nothing to iterate and select no place. Mapping entries are visited
      // in sorted order, not in stored order.
      if (x->IsMapping()) {
        for (const auto* en : SortedEntries(x->AsMapping()))
          if (auto e = descend(Sub(x, en->value), PathSegment{PathSegment::kKey, PrintForm(en->key), 0})) return e;
      } else if (x->IsSequence()) {
        const auto& s = x->AsSequence();
        for (size_t i = 0; i < s.size(); ++i)
          if (auto e = descend(Sub(x, s[i]), PathSegment{PathSegment::kIndex, "", static_cast<int64_t>(i)})) return e;
      }
      return std::nullopt;
  }
  return Error("invalid path");
}

// Runs the stages one after another over the whole list, starting from the root with an empty
// path. A path stage replaces a selection by the places below it; a condition stage only drops
// selections. In (.ports[] | select(. > 1000)) with ports [80, 8080], two places are reached and
// only ports,1 is left.
Result<std::vector<Selection>> Resolve(const std::vector<TargetStage>& stages, const Value& root, Budget& b) {
  std::vector<Selection> cur{Selection{Borrow(root), {}}};
  for (const TargetStage& st : stages) {
    std::vector<Selection> next;
    if (st.path) {
      for (const Selection& s : cur) {
        // Starts from the path found so far, so results stay relative to the root and not to this
        // stage.
        std::vector<PathSegment> so_far = s.path;
        const auto& segs = st.path->segments;
        if (auto e = Expand(s.value, so_far, segs.data(), segs.data() + segs.size(), next, b)) return Fail(*e);
      }
    } else {
      for (Selection& s : cur) {
        auto r = evalStream(*st.condition, s.value, b);
        if (!r) return Fail(r.error());
        // The condition sees the selected value as its input. One truthy result is enough to keep
        // it, and an empty stream drops it.
        if (std::any_of(r->begin(), r->end(), [](const Item& v) { return Truthy(*v); })) next.push_back(std::move(s));
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Replaces the root's entries by a copy of m's; the copy comes first, so m
// may share parts with the root.
std::optional<Error> ReplaceMapping(Value& root, const Value& m, Budget& b) {
  auto c = Clone(m, b);
  if (!c) return c.error();
  // Reached only after the copy succeeded, so a failed copy leaves the root as it was. The root
  // must already be a mapping.
  root.AsMapping().entries().clear();
  for (auto& en : c->AsMapping().entries()) root.AsMapping().entries().push_back(std::move(en));
  return std::nullopt;
}

// Drops the elements marked, keeping the order of the rest.
template <class T>
void Compact(std::vector<T>& v, const std::vector<bool>& drop) {
  // w is the next slot to fill. Dropping the middle of three elements moves the third into slot 1
  // and cuts the size to 2. The w != i test avoids moving an element onto itself.
  size_t w = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (!drop[i]) {
      if (w != i) v[w] = std::move(v[i]);
      ++w;
    }
  v.resize(w);
}

// Handles all paths in one pass, so that indexes refer to the value before any removal: deleting
// indexes 0 and 1 of [a, b, c] leaves [c]. The spans view the statement's segments, and each level
// passes on the tail of a path without copying it.
std::optional<Error> DeletePaths(Value& x, const std::vector<std::span<const PathSegment>>& paths, Budget& b,
                                 int depth) {
  if (depth > b.limits().max_depth) return DepthError(b.limits().max_depth);
  if (auto e = b.Step(paths.size())) return e;
  // Positions are decided on the value as it was; nested deletions happen in
  // place first, removals last.
  if (x.IsMapping()) {
    auto& entries = x.AsMapping().entries();
    // Pays for comparing each entry with each path, at a quarter step per pair: 8 entries and 2
    // paths cost 4 steps.
    if (auto e = b.Step(static_cast<uint64_t>(entries.size()) * paths.size() / 4)) return e;
    std::vector<bool> removed(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
      auto& en = entries[i];
      std::vector<std::span<const PathSegment>> rests;
      for (const auto& p : paths) {
        // An empty path has no parent to be removed from, so it deletes nothing.
        if (p.empty()) continue;
        const PathSegment& first = p.front();
        bool match = first.kind == PathSegment::kIterate ||
                     (first.kind == PathSegment::kKey && en.key.IsString() && en.key.AsString() == first.key);
        if (!match) continue;
        if (p.size() == 1) {
          removed[i] = true;
          // The whole entry goes, so the remaining paths need no look and deletions inside it are
          // skipped below.
          break;
        }
        rests.push_back(p.subspan(1));
      }
      if (removed[i] || rests.empty()) continue;
      if (auto e = DeletePaths(en.value, rests, b, depth + 1)) return e;
    }
    Compact(entries, removed);
    return std::nullopt;
  }
  if (x.IsSequence()) {
    auto& s = x.AsSequence();
    const int64_t n = static_cast<int64_t>(s.size());
    std::vector<bool> marked(s.size(), false);
    // Tails are grouped per element, so an element named by several paths is descended into once
    // with all of them.
    std::vector<std::vector<std::span<const PathSegment>>> rests(s.size());
    for (const auto& p : paths) {
      if (p.empty()) continue;
      const PathSegment& first = p.front();
      auto choose = [&](int64_t j) {
        if (p.size() == 1)
          marked[static_cast<size_t>(j)] = true;
        else
          rests[static_cast<size_t>(j)].push_back(p.subspan(1));
      };
      if (first.kind == PathSegment::kIndex) {
        // Out-of-range indexes are ignored. With three elements, -3 to 2 are accepted and -3 means
        // element 0.
        if (first.index < -n || first.index >= n) continue;
        choose(first.index < 0 ? first.index + n : first.index);
      } else if (first.kind == PathSegment::kIterate) {
        for (int64_t j = 0; j < n; ++j) choose(j);
      }
    }
    for (size_t i = 0; i < s.size(); ++i)
      if (!marked[i] && !rests[i].empty())
        if (auto e = DeletePaths(s[i], rests[i], b, depth + 1)) return e;
    Compact(s, marked);
  }
  // Scalars and null also end here: a path leading into them deletes nothing.
  return std::nullopt;
}

// Builds the function that turns an old value into the new one. The closures refer to st, v and b,
// so they must not outlive the caller's variables. v must hold a value for every operator except
// the pipe assignment.
UpdateFn MakeUpdate(const Statement& st, const std::optional<Value>& v, Budget& b) {
  switch (st.op) {
    case TokenKind::kAssign:
      // Copies anew at each place, so targets do not share one value and each copy is charged to
      // the budget.
      return [&](const Value&) { return Clone(*v, b); };
    case TokenKind::kPipeAssign:
      return [&](const Value& old) -> Result<Value> {
        auto r = evalSingle(*st.value, Borrow(old), b);
        if (!r) return Fail(r.error());
        // An expression without a result keeps the old value. The clones here are needed because
        // the result may be a part of the value about to be replaced.
        if (!*r) return Clone(old, b);
        return Clone(***r, b);
      };
    default: {
      BinOp op = st.op == TokenKind::kPlusAssign ? BinOp::kAdd : st.op == TokenKind::kMinusAssign ? BinOp::kSub : BinOp::kMul;
      // op is a local of this block and must be captured by value, while the other captures
      // outlive the call.
      return [&, op](const Value& old) { return evaluateOverrideBinary(op, old, *v, b); };
    }
  }
}

// One write through a path from the root; an empty path replaces the root.
std::optional<Error> UpdateRoot(Value& root, const std::vector<PathSegment>& segs, const UpdateFn& f, Budget& b,
                                const std::function<Error(const Error&)>& wrap) {
  if (segs.empty()) {
    auto r = f(root);
    if (!r) return wrap(r.error());
    // The root has to stay a mapping, because Apply moves it back into the caller's mapping at the
    // end.
    if (!r->IsMapping()) return text::Errorf("root expression must produce a mapping, got %s", TypeTag(*r));
    return ReplaceMapping(root, *r, b);
  }
  if (auto e = updateOverridePath(root, segs.data(), segs.data() + segs.size(), f, b)) return wrap(*e);
  return std::nullopt;
}

}  // namespace

// Walks down to the end of the path and stores f(old) there. Null levels on the way become
// mappings or sequences, so .a.b = 1 on {} gives {a: {b: 1}}; levels of another kind are left
// alone without an error. On failure each key or index level undoes what it added itself.
std::optional<Error> updateOverridePath(Value& x, const PathSegment* seg, const PathSegment* end, const UpdateFn& f,
                                        Budget& b, int depth) {
  if (depth > b.limits().max_depth) return DepthError(b.limits().max_depth);
  if (auto e = b.Step()) return e;
  if (seg == end) {
    auto r = f(x);
    if (!r) return r.error();
    // x is replaced only once f has succeeded, so a failing update keeps the old value.
    x = std::move(*r);
    return std::nullopt;
  }
  switch (seg->kind) {
    case PathSegment::kKey: {
      // A failed write below leaves no trace of the levels made for it.
      const bool was_null = x.IsNull();
      if (was_null) x = Value(value::Mapping{});
      if (!x.IsMapping()) return std::nullopt;
      if (auto e = b.Step(ScanSteps(x.AsMapping().size()))) {
        if (was_null) x = Value();
        return e;
      }
      Value* slot = x.AsMapping().Find(std::string_view(seg->key));
      const bool fresh = slot == nullptr;
      if (fresh) {
        if (auto e = b.Bytes(sizeof(value::MappingEntry) + seg->key.size())) {
          if (was_null) x = Value();
          return e;
        }
        // The key is stored with null first, and the recursion below then fills it. It is charged
        // beforehand, so a refused key is never added.
        slot = &x.AsMapping().Set(seg->key, Value());
      }
      auto err = updateOverridePath(*slot, seg + 1, end, f, b, depth + 1);
      if (err) {
        // Turning x back to null already discards the new key. Otherwise only a key added here is
        // erased; one that existed stays.
        if (was_null)
          x = Value();
        else if (fresh)
          x.AsMapping().Erase(seg->key);
      }
      return err;
    }
    case PathSegment::kIndex: {
      const bool was_null = x.IsNull();
      if (was_null) x = Value(value::Sequence{});
      if (!x.IsSequence()) return std::nullopt;
      auto& s = x.AsSequence();
      const size_t n = s.size();
      // Counted from the present length: with three elements -1 is 2. A sequence just made from
      // null is empty, so -1 stays negative and is refused.
      int64_t j = seg->index >= 0 ? seg->index : seg->index + static_cast<int64_t>(n);
      std::optional<Error> err;
      if (j < 0) {
        err = text::Errorf("array index %d is out of range", seg->index);
      } else if (static_cast<uint64_t>(j) >= n) {
        // Padding up to a far index is refused before anything is allocated.
        err = b.CheckSequence(static_cast<uint64_t>(j) + 1);
        // Only the added elements are charged: index 5 in a sequence of one element pays for five.
        if (!err) err = b.Bytes((static_cast<uint64_t>(j) + 1 - n) * sizeof(Value));
        if (!err) s.resize(static_cast<size_t>(j) + 1);
      }
      if (!err) err = updateOverridePath(s[static_cast<size_t>(j)], seg + 1, end, f, b, depth + 1);
      if (err) {
        if (was_null)
          x = Value();
        else if (x.AsSequence().size() > n)
          x.AsSequence().resize(n);
      }
      return err;
    }
    case PathSegment::kIterate:
      // Stops at the first error, and elements updated before it keep their new values. Null is
      // not turned into a container here, unlike in the key and index cases.
      if (x.IsMapping()) {
        for (auto& en : x.AsMapping().entries())
          if (auto e = updateOverridePath(en.value, seg + 1, end, f, b, depth + 1)) return e;
      } else if (x.IsSequence()) {
        for (Value& v : x.AsSequence())
          if (auto e = updateOverridePath(v, seg + 1, end, f, b, depth + 1)) return e;
      }
      return std::nullopt;
  }
  return Error("invalid path");
}

// Runs one statement against the root, which must be a mapping and still is one afterwards, also
// on failure.
std::optional<Error> ApplyStatement(const Statement& st, Value& root, Budget& b) {
  switch (st.kind) {
    case Statement::kFilter: {
      auto v = evalSingle(*st.expression, Borrow(root), b);
      if (!v) return v.error();
      // A filter has to supply the new root, so an empty result is an error here, while an
      // assignment treats it as nothing to do.
      if (!*v) return Error("filter expression produced no result; a mapping is required");
      if (!(**v)->IsMapping())
        return text::Errorf("filter expression must produce a mapping, got %s", TypeTag(***v));
      return ReplaceMapping(root, ***v, b);
    }
    case Statement::kDelete: {
      std::vector<std::span<const PathSegment>> paths;
      for (const Path& p : st.paths) paths.emplace_back(p.segments);
      if (auto e = DeletePaths(root, paths, b, 0)) return e;
      if (!root.IsMapping()) return Error("root expression must produce a mapping");
      return std::nullopt;
    }
    case Statement::kAssign: {
      std::optional<Value> v;
      // The right side is evaluated once, against the root as it was before the statement, and not
      // per target. The pipe assignment is the exception: it evaluates at each place on the old
      // value there.
      if (st.op != TokenKind::kPipeAssign) {
        auto r = evalSingle(*st.value, Borrow(root), b);
        if (!r) return r.error();
        if (!*r) return std::nullopt;  // no value: nothing to do
        // Materialised before the root changes: the result may be a part of it.
        auto c = Clone(***r, b);
        if (!c) return c.error();
        v = std::move(*c);
      }
      UpdateFn f = MakeUpdate(st, v, b);
      if (!st.target) {
        const std::string text = st.path.String();
        return UpdateRoot(root, st.path.segments, f, b,
                          [&](const Error& e) { return text::Errorf("update %s: %w", text, e); });
      }
      // All places are collected before the first write, and only their paths survive the block.
      // The selections borrow from the root, which the writes change.
      std::vector<std::vector<PathSegment>> places;
      {
        auto sel = Resolve(*st.target, root, b);
        if (!sel) return sel.error();
        for (Selection& s : *sel) places.push_back(std::move(s.path));
      }
      // Places are written in the order selected. If one fails, those before it stay written.
      for (const auto& path : places)
        if (auto e = UpdateRoot(root, path, f, b,
                                [](const Error& e) { return text::Errorf("update selected path: %w", e); }))
          return e;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- OverrideExpr ----

Result<OverrideExpr> NewOverrideExpr(std::string_view text) {
  auto st = parseOverrideProgram(text);
  if (!st) return Fail(st.error());
  // The parsed statements sit behind a shared pointer, and Apply only reads them.
  auto program = std::make_shared<detail::Program>();
  program->statements = std::move(*st);
  OverrideExpr e;
  e.source_ = std::string(text);
  e.program_ = std::move(program);
  return e;
}

std::optional<Error> OverrideExpr::UnmarshalText(std::string_view text) {
  auto e = NewOverrideExpr(text);
  if (!e) return e.error();
  *this = std::move(*e);
  return std::nullopt;
}

// Gives this call a budget of its own. Callers that run several expressions under common limits
// pass one budget to the other overload.
std::optional<Error> OverrideExpr::Apply(value::Mapping& mapping, const Limits& limits) const {
  Budget budget(limits);
  return Apply(mapping, budget);
}

// Runs the statements in order and stops at the first failure, keeping the effects of earlier
// ones. An expression that was never parsed does nothing.
std::optional<Error> OverrideExpr::Apply(value::Mapping& mapping, Budget& budget) const {
  if (!program_) return std::nullopt;
  // The caller's mapping is moved from until the end of the function, so nothing in between may
  // return early; the loop breaks on an error instead.
  Value root(std::move(mapping));
  std::optional<Error> err;
  for (const Statement& st : program_->statements) {
    err = ApplyStatement(st, root, budget);
    if (err) break;
  }
  mapping = std::move(root.AsMapping());
  return err;
}

// Writes one line per statement, so two dumps can be compared to see whether two texts parse
// alike.
std::string OverrideExpr::Dump() const {
  std::string out;
  if (!program_) return out;
  for (const Statement& st : program_->statements) out += DumpStatement(st) + "\n";
  return out;
}

}  // namespace zarvo::override
