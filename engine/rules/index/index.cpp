#include "engine/rules/index/index.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <typeinfo>

#include "engine/rules/common/domain.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/index/keywords.h"

namespace zarvo::rules::index {

namespace {

using Kind = constant::RuleType;

struct Entry {
  Kind kind;
  std::string text;
  // Address rules: the prefix, which address, whether it may resolve.
  netip::Prefix prefix{};
  bool src = false;
  bool resolves = false;
};

// The host rule inside r (through any wrappers), or nothing. The kinds are
// told by their exact classes (all final), which costs a type comparison
// where a cast would search the class tree.
std::optional<Entry> HostRule(const constant::RulePtr& r) {
  for (const constant::Rule* p = r.get(); p != nullptr;) {
    const std::type_info& type = typeid(*p);
    if (type == typeid(common::DomainSuffix)) return Entry{Kind::DomainSuffix, p->Payload()};
    if (type == typeid(common::Domain)) return Entry{Kind::Domain, p->Payload()};
    if (type == typeid(common::DomainKeyword)) return Entry{Kind::DomainKeyword, p->Payload()};
    if (type == typeid(common::IPCIDR)) {
      const auto* ip = static_cast<const common::IPCIDR*>(p);
      if (!ip->Prefix().IsValid()) return std::nullopt;
      return Entry{
          Kind::IPCIDR, {}, ip->Prefix().Masked(), ip->IsSourceIP(), !ip->IsSourceIP() && !ip->NoResolveIP()};
    }
    const auto* w = dynamic_cast<const constant::RuleWrapper*>(p);
    if (w == nullptr) return std::nullopt;
    p = w->Unwrap().get();
  }
  return std::nullopt;
}

// Texts to the lowest position holding them, with open addressing: a slot
// holds a tag from the text's hash and the position, so a probe for a text
// that is not there reads one cache line; the text itself (from `keys`, by
// position) is compared only when the tag matches.
class TextTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void Reserve(size_t n) {
    size_t cap = 8;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, Slot{0, kNone});
    mask_ = cap - 1;
  }
  bool empty() const { return size_ == 0; }

  // The position slot of text, kNone when absent.
  uint32_t Get(std::string_view text, std::span<const std::string_view> keys, uint32_t base) const {
    const size_t h = std::hash<std::string_view>{}(text);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == kNone) return kNone;
      if (s.tag == tag && keys[s.pos - base] == text) return s.pos;
    }
  }
  // The slot of text for writing (kNone in it when the text is new). Never
  // more texts than reserved for.
  uint32_t& Put(std::string_view text, std::span<const std::string_view> keys, uint32_t base) {
    const size_t h = std::hash<std::string_view>{}(text);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos == kNone) {
        s.tag = tag;
        ++size_;
        return s.pos;
      }
      if (s.tag == tag && keys[s.pos - base] == text) return s.pos;
    }
  }
  size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t pos;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace

// One run [begin, end) of host and address rules. Texts live in one
// buffer; each table gives, per text or masked prefix, the lowest position
// holding it, and `same` chains the later positions with the same key in
// order.
struct ListIndex::Run {
  uint32_t begin = 0;
  uint32_t end = 0;
  std::string texts;
  std::vector<std::string_view> keys;  // per position in the run
  TextTable exact;
  TextTable suffix;
  std::vector<uint32_t> same;
  // The keywords' positions in order; the automaton numbers them likewise.
  std::vector<uint32_t> keywordAt;
  KeywordAutomaton keywords;
  // Address prefixes per address (destination, source) and family (4, 6):
  // the lengths present, and the masked prefix to its lowest position.
  struct Prefixes {
    std::vector<int> lengths;
    std::unordered_map<netip::Prefix, uint32_t> first;
  };
  Prefixes prefixes[2][2];
  // Destination address rules that resolve a name, in position order: a
  // flow without an address asks each of them.
  std::vector<uint32_t> resolving;

  Run(uint32_t b, std::vector<Entry> entries) : begin(b), end(b + static_cast<uint32_t>(entries.size())) {
    // Keyword texts go into the automaton only.
    {
      std::vector<std::string_view> words;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind != Kind::DomainKeyword) continue;
        keywordAt.push_back(begin + static_cast<uint32_t>(i));
        words.push_back(entries[i].text);
      }
      keywordAt.shrink_to_fit();
      keywords = KeywordAutomaton(words);
    }
    size_t total = 0;
    for (const auto& e : entries)
      if (e.kind != Kind::DomainKeyword) total += e.text.size();
    texts.reserve(total);  // views below point into it: no growth after this
    keys.reserve(entries.size());
    for (const auto& e : entries) {
      if (e.kind == Kind::DomainKeyword) {
        keys.emplace_back();
        continue;
      }
      keys.emplace_back(texts.data() + texts.size(), e.text.size());
      texts += e.text;
    }
    same.assign(entries.size(), end);
    size_t exacts = 0, suffixes = 0;
    for (const auto& e : entries) {
      exacts += e.kind == Kind::Domain;
      suffixes += e.kind == Kind::DomainSuffix;
    }
    exact.Reserve(exacts);
    suffix.Reserve(suffixes);
    // From the back, so each table ends holding the lowest position and
    // every chain runs upwards.
    for (size_t i = entries.size(); i-- > 0;) {
      const uint32_t pos = begin + static_cast<uint32_t>(i);
      auto add = [&](TextTable& table) {
        uint32_t& first = table.Put(keys[i], keys, begin);
        if (first != TextTable::kNone) same[i] = first;
        first = pos;
      };
      switch (entries[i].kind) {
        case Kind::Domain:
          add(exact);
          break;
        case Kind::DomainSuffix:
          add(suffix);
          break;
        case Kind::IPCIDR: {
          const auto& e = entries[i];
          Prefixes& t = prefixes[e.src ? 1 : 0][e.prefix.addr().Is4() ? 0 : 1];
          auto [it, fresh] = t.first.try_emplace(e.prefix, pos);
          if (!fresh) {
            same[i] = it->second;
            it->second = pos;
          }
          if (std::find(t.lengths.begin(), t.lengths.end(), e.prefix.bits()) == t.lengths.end())
            t.lengths.push_back(e.prefix.bits());
          break;
        }
        default:
          break;
      }
    }
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].resolves) resolving.push_back(begin + static_cast<uint32_t>(i));
  }

  // The lowest position >= from holding `text` in `table`, or end.
  uint32_t Lookup(const TextTable& table, std::string_view text, uint32_t from) const {
    uint32_t p = table.Get(text, keys, begin);
    if (p == TextTable::kNone) return end;
    while (p < from) p = same[p - begin];
    return p;
  }

  // The lowest position >= from (below best) whose prefix holds `a`.
  uint32_t FindAddr(const Prefixes (&side)[2], const netip::Addr& addr, uint32_t from, uint32_t best) const {
    const netip::Addr a = addr.WithoutZone();
    const Prefixes& t = side[a.Is4() ? 0 : 1];
    for (int bits : t.lengths) {
      auto it = t.first.find(netip::Prefix(a, bits).Masked());
      if (it == t.first.end()) continue;
      uint32_t p = it->second;
      while (p < from) p = same[p - begin];
      best = std::min(best, p);
    }
    return best;
  }

  uint32_t Find(uint32_t from, const constant::Metadata& m) const {
    const std::string_view host = m.RuleHost();
    uint32_t best = end;
    if (m.DstIP.IsValid()) {
      best = FindAddr(prefixes[0], m.DstIP, from, best);
    } else if (auto r = std::lower_bound(resolving.begin(), resolving.end(), from); r != resolving.end()) {
      best = *r;
    }
    if (m.SrcIP.IsValid()) best = FindAddr(prefixes[1], m.SrcIP, from, best);
    if (!exact.empty()) best = std::min(best, Lookup(exact, host, from));
    if (!suffix.empty()) {
      // The host itself, then what follows each dot.
      best = std::min(best, Lookup(suffix, host, from));
      for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
        best = std::min(best, Lookup(suffix, host.substr(dot + 1), from));
    }
    if (keywords.empty()) return best;
    // Keyword numbers from the first position that counts, below the best
    // answer so far.
    const auto lo = std::lower_bound(keywordAt.begin(), keywordAt.end(), from);
    const auto hi = std::lower_bound(lo, keywordAt.end(), best);
    if (lo == hi) return best;
    const uint32_t k = keywords.Lowest(host, static_cast<uint32_t>(lo - keywordAt.begin()),
                                       static_cast<uint32_t>(hi - keywordAt.begin()));
    return k == KeywordAutomaton::kNone ? best : keywordAt[k];
  }

  size_t Bytes() const {
    size_t ips = resolving.capacity() * sizeof(uint32_t);
    for (const auto& side : prefixes)
      for (const auto& t : side)
        ips += t.first.size() * (sizeof(netip::Prefix) + sizeof(uint32_t) + 2 * sizeof(void*)) +
               t.first.bucket_count() * sizeof(void*);
    return sizeof(*this) + ips + texts.capacity() + keys.capacity() * sizeof(std::string_view) +
           exact.Bytes() + suffix.Bytes() + same.capacity() * sizeof(uint32_t) +
           keywordAt.capacity() * sizeof(uint32_t) + keywords.Bytes() - sizeof(keywords);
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
    const uint32_t p = run.Find(static_cast<uint32_t>(from), m);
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
