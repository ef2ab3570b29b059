#include "engine/rules/index/index.h"

#include <algorithm>
#include <optional>

#include "engine/rules/common/domain.h"

namespace zarvo::rules::index {

namespace {

using Kind = constant::RuleType;

struct Entry {
  Kind kind;
  std::string text;
};

// The host rule inside r (through any wrappers), or nothing.
std::optional<Entry> HostRule(const constant::RulePtr& r) {
  const constant::Rule* p = r.get();
  while (const auto* w = dynamic_cast<const constant::RuleWrapper*>(p)) p = w->Unwrap().get();
  if (p == nullptr) return std::nullopt;
  if (dynamic_cast<const common::Domain*>(p) != nullptr) return Entry{Kind::Domain, p->Payload()};
  if (dynamic_cast<const common::DomainSuffix*>(p) != nullptr) return Entry{Kind::DomainSuffix, p->Payload()};
  if (dynamic_cast<const common::DomainKeyword*>(p) != nullptr)
    return Entry{Kind::DomainKeyword, p->Payload()};
  return std::nullopt;
}

}  // namespace

// One run [begin, end) of host rules. Texts live in one buffer; each of
// the two tables gives, per text, the lowest position holding it, and
// `same` chains the later positions with the same kind and text in order.
struct ListIndex::Run {
  uint32_t begin = 0;
  uint32_t end = 0;
  std::string texts;
  std::unordered_map<std::string_view, uint32_t> exact;
  std::unordered_map<std::string_view, uint32_t> suffix;
  std::vector<uint32_t> same;
  // Keywords in position order.
  std::vector<uint32_t> keywordAt;
  std::vector<std::string_view> keywords;

  Run(uint32_t b, std::vector<Entry> entries) : begin(b), end(b + static_cast<uint32_t>(entries.size())) {
    size_t total = 0;
    for (const auto& e : entries) total += e.text.size();
    texts.reserve(total);  // views below point into it: no growth after this
    std::vector<std::string_view> views;
    views.reserve(entries.size());
    for (const auto& e : entries) {
      views.emplace_back(texts.data() + texts.size(), e.text.size());
      texts += e.text;
    }
    same.assign(entries.size(), end);
    // From the back, so each table ends holding the lowest position and
    // every chain runs upwards.
    for (size_t i = entries.size(); i-- > 0;) {
      const uint32_t pos = begin + static_cast<uint32_t>(i);
      auto add = [&](std::unordered_map<std::string_view, uint32_t>& table) {
        auto [it, fresh] = table.try_emplace(views[i], pos);
        if (!fresh) {
          same[i] = it->second;
          it->second = pos;
        }
      };
      switch (entries[i].kind) {
        case Kind::Domain:
          add(exact);
          break;
        case Kind::DomainSuffix:
          add(suffix);
          break;
        default:
          break;
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kind != Kind::DomainKeyword) continue;
      keywordAt.push_back(begin + static_cast<uint32_t>(i));
      keywords.push_back(views[i]);
    }
  }

  // The lowest position >= from holding `text` in `table`, or end.
  uint32_t Lookup(const std::unordered_map<std::string_view, uint32_t>& table, std::string_view text,
                  uint32_t from) const {
    auto it = table.find(text);
    if (it == table.end()) return end;
    uint32_t p = it->second;
    while (p < from) p = same[p - begin];
    return p;
  }

  uint32_t Find(uint32_t from, std::string_view host) const {
    uint32_t best = end;
    if (!exact.empty()) best = Lookup(exact, host, from);
    if (!suffix.empty()) {
      // The host itself, then what follows each dot.
      best = std::min(best, Lookup(suffix, host, from));
      for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
        best = std::min(best, Lookup(suffix, host.substr(dot + 1), from));
    }
    auto k = std::lower_bound(keywordAt.begin(), keywordAt.end(), from);
    for (; k != keywordAt.end() && *k < best; ++k)
      if (host.find(keywords[static_cast<size_t>(k - keywordAt.begin())]) != std::string_view::npos)
        return *k;
    return best;
  }

  size_t Bytes() const {
    auto table = [](const std::unordered_map<std::string_view, uint32_t>& t) {
      // Nodes (key, value, next link, cached hash) and the bucket array.
      return t.size() * (sizeof(std::string_view) + 2 * sizeof(void*) + sizeof(size_t)) +
             t.bucket_count() * sizeof(void*);
    };
    return sizeof(*this) + texts.capacity() + table(exact) + table(suffix) +
           same.capacity() * sizeof(uint32_t) + keywordAt.capacity() * sizeof(uint32_t) +
           keywords.capacity() * sizeof(std::string_view);
  }
};

ListIndex::ListIndex(std::span<const constant::RulePtr> rules, size_t min_run)
    : size_(rules.size()), runOf_(rules.size(), 0) {
  min_run = std::max<size_t>(min_run, 1);
  std::vector<Entry> pending;
  size_t start = 0;
  auto close = [&](size_t at) {
    if (pending.size() >= min_run) {
      runs_.push_back(std::make_unique<Run>(static_cast<uint32_t>(start), std::move(pending)));
      std::fill(runOf_.begin() + static_cast<ptrdiff_t>(start), runOf_.begin() + static_cast<ptrdiff_t>(at),
                static_cast<uint32_t>(runs_.size()));
    }
    pending.clear();
    start = at + 1;
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    if (auto e = HostRule(rules[i])) {
      pending.push_back(std::move(*e));
    } else {
      close(i);
    }
  }
  close(rules.size());
}

ListIndex::~ListIndex() = default;
ListIndex::ListIndex(ListIndex&&) noexcept = default;
ListIndex& ListIndex::operator=(ListIndex&&) noexcept = default;

size_t ListIndex::Next(size_t from, const constant::Metadata& m) const {
  while (from < size_) {
    const uint32_t r = runOf_[from];
    if (r == 0) return from;
    const Run& run = *runs_[r - 1];
    const uint32_t p = run.Find(static_cast<uint32_t>(from), m.RuleHost());
    if (p < run.end) return p;
    from = run.end;
  }
  return size_;
}

size_t ListIndex::IndexedRules() const {
  size_t n = 0;
  for (const auto& r : runs_) n += r->end - r->begin;
  return n;
}

size_t ListIndex::Bytes() const {
  size_t n = sizeof(*this) + runOf_.capacity() * sizeof(uint32_t);
  for (const auto& r : runs_) n += r->Bytes();
  return n;
}

}  // namespace zarvo::rules::index
