/*
 * Matches names against full, keyword, domain and regular-expression patterns, singly or in
 * groups. New builds a single matcher. MphMatcherGroup looks full and domain patterns up in a
 * two-level hash table, sends keywords to an ACAutomaton and tries expressions one by one. Both
 * the automaton and the hash read names from the last byte to the first, so that domain suffixes
 * are met early. Patterns are added first, then Build runs once, and then Match may be called.
 */
#include "engine/component/geodata/strmatcher/strmatcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "engine/common/text/unicode.h"

namespace zarvo::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  // An empty keyword is found in any name, the empty one included.
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    if (!s.ends_with(p_)) return false;
    // The byte before the suffix must be a dot: for "site.test", "a.site.test" has one at 11 - 9 -
    // 1 = 1, while "badsite.test" has 'd' at 2. Testing for equal sizes first keeps the index from
    // going below zero.
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  // The search is unanchored, so a pattern has to bring its own ^ or $ to be tied to an end of the
  // name.
  bool Match(std::string_view s) const override { return re2::RE2::PartialMatch(s, *re_); }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> re_;
};

Result<MatcherPtr> NewRegex(std::string_view pattern) {
  re2::RE2::Options opts;
  // RE2 logs parse errors by default; here the error goes back to the caller instead.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Fail(Error("error parsing regexp: " + re->error()));
  return MatcherPtr(std::make_shared<RegexMatcher>(std::move(re)));
}

// The host-name alphabet: letters (either case) 0-25, "!$&'()*+,;=:%-._~"
// 26-42, digits 43-52; every other byte below 127 is symbol 0. Bytes of
// 127 and above have no symbol (-1).
constexpr std::array<int8_t, 256> MakeAlphabet() {
  std::array<int8_t, 256> m{};
  for (int i = 0; i < 256; ++i) m[i] = i < 127 ? 0 : -1;
  for (int c = 'a'; c <= 'z'; ++c) m[c] = static_cast<int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) m[c] = static_cast<int8_t>(c - 'A');
  constexpr char kPunct[] = "!$&'()*+,;=:%-._~";
  // The order of kPunct fixes the symbols: '.' stands at index 14 and becomes 40. Digits go on
  // from 43, so '7' is 50.
  for (int i = 0; i < 17; ++i) m[static_cast<uint8_t>(kPunct[i])] = static_cast<int8_t>(26 + i);
  for (int c = '0'; c <= '9'; ++c) m[c] = static_cast<int8_t>(43 + c - '0');
  return m;
}
constexpr std::array<int8_t, 256> kAlphabet = MakeAlphabet();

// The cast matters where char is signed: a byte such as 0xe4 would otherwise be a negative index.
int Sym(char c) { return kAlphabet[static_cast<uint8_t>(c)]; }

bool HasWide(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return Sym(c) < 0; });
}

// Two bytes are the same to the automaton: one symbol, or the same wide byte.
bool SameSymbol(char a, char b) {
  int x = Sym(a), y = Sym(b);
  // Wide bytes all map to -1, so comparing symbols would make them equal to each other; they are
  // compared as bytes.
  if (x < 0 || y < 0) return a == b;
  return x == y;
}

bool ContainsFolded(std::string_view s, std::string_view p) {
  if (p.size() > s.size()) return false;
  // Adding to i, not subtracting from s.size(), keeps the unsigned bound from wrapping.
  for (size_t i = 0; i + p.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < p.size() && SameSymbol(s[i + j], p[j])) ++j;
    if (j == p.size()) return true;
  }
  return false;
}

}  // namespace

Result<MatcherPtr> New(Type t, std::string_view pattern) {
  switch (t) {
    case Type::Full:
      return MatcherPtr(std::make_shared<FullMatcher>(std::string(pattern)));
    case Type::Substr:
      return MatcherPtr(std::make_shared<SubstrMatcher>(std::string(pattern)));
    case Type::Domain:
      return MatcherPtr(std::make_shared<DomainMatcher>(std::string(pattern)));
    case Type::Regex:
      return NewRegex(pattern);
  }
  // Reached only for a value outside the named types.
  return Fail(Error("Unknown type"));
}

// --- Aho-Corasick ------------------------------------------------------------

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1) {}

// Follows or creates the child of node for sym. Node 0 is the root and no trie edge leads back to
// it, so 0 can also mean "no child". The three vectors grow together and count_ is the index of
// the newest node. Call this only before Build, which fills empty edges with failure targets that
// would be taken for children here.
uint32_t ACAutomaton::Step(uint32_t node, int sym) {
  Edge& e = trie_[node].e[sym];
  if (e.nextNode == 0) {
    ++count_;
    trie_.emplace_back();
    fail_.push_back(0);
    exists_.push_back({});
    trie_[node].e[sym] = Edge{true, count_};  // trie_ may have moved
    return count_;
  }
  return e.nextNode;
}

void ACAutomaton::Add(std::string_view pattern, Type kind) {
  // Such keywords cannot be spelled in the trie, so Match scans for them separately.
  if (kind == Type::Substr && HasWide(pattern)) {
    wide_.emplace_back(pattern);
    return;
  }
  uint32_t node = 0;
  // Inserted from the last byte on, so "a.test" and "b.test" share the path for ".test".
  for (size_t i = pattern.size(); i-- > 0;) {
    int sym = Sym(pattern[i]);
    if (sym < 0) return;  // a full or domain pattern the alphabet cannot spell never matches
    node = Step(node, sym);
  }
  exists_[node] = {kind, true};
  if (kind == Type::Domain) {
    // The bare name is marked Full so that it counts only when the whole name has been read; a
    // Domain mark here would let "badsite.test" match "site.test". The child behind the dot gets
    // the Domain mark, which holds whatever comes before it.
    exists_[node] = {Type::Full, true};
    uint32_t node2 = Step(node, Sym('.'));
    exists_[node2] = {Type::Domain, true};
  }
}

// Computes failure links breadth first and turns the trie into a complete table, so Match takes
// one step per byte without following links. substrOut_ marks nodes where some keyword ends, their
// own or a shorter one reached by failure links.
void ACAutomaton::Build() {
  substrOut_.assign(trie_.size(), false);
  std::deque<uint32_t> queue;
  for (int i = 0; i < kSymbols; ++i) {
    if (trie_[0].e[i].nextNode != 0) queue.push_back(trie_[0].e[i].nextNode);
  }
  auto own = [&](uint32_t n) { return exists_[n].exist && exists_[n].matchType == Type::Substr; };
  for (uint32_t n : queue) substrOut_[n] = own(n);
  while (!queue.empty()) {
    uint32_t n = queue.front();
    queue.pop_front();
    for (int i = 0; i < kSymbols; ++i) {
      Edge& e = trie_[n].e[i];
      if (e.nextNode != 0 && e.edgeType) {
        uint32_t t = e.nextNode;
        // The failure target is the longest proper suffix of the path that is also in the trie.
        // For keywords "abc" and "b", read backwards, the node for "cb" fails to the node for "b"
        // and so reports a hit as well.
        fail_[t] = trie_[fail_[n]].e[i].nextNode;
        // Breadth first: the failure target is shallower, so already final.
        substrOut_[t] = own(t) || substrOut_[fail_[t]];
        queue.push_back(t);
      } else if (!e.edgeType) {
        // A missing edge borrows the failure node's edge. That node is shallower and was completed
        // earlier. The false edgeType tells Match that the path from the end of the name is
        // broken.
        e = Edge{false, trie_[fail_[n]].e[i].nextNode};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view s) const {
  for (const auto& w : wide_) {
    if (ContainsFolded(s, w)) return true;
  }
  // Stays true while only real trie edges have been taken, which means that node still spells the
  // end of the name from its last byte. Full and Domain marks count only then; keywords may hit
  // anywhere.
  bool full = true;
  uint32_t node = 0;
  // The sizes agree only once Build has run over the present nodes; until then the nodes' own
  // marks are used.
  const bool built = substrOut_.size() == trie_.size();
  for (size_t i = s.size(); i-- > 0;) {
    int sym = Sym(s[i]);
    if (sym < 0) {
      // No keyword in the automaton holds this byte: start again after it.
      full = false;
      node = 0;
      continue;
    }
    const Edge& e = trie_[node].e[sym];
    full = full && e.edgeType;
    node = e.nextNode;
    if (built ? substrOut_[node] : (exists_[node].exist && exists_[node].matchType == Type::Substr)) return true;
    if (exists_[node].exist && exists_[node].matchType == Type::Domain && full) return true;
  }
  // At this point the whole name is read, so a mark on the node means that it equals a pattern.
  return full && exists_[node].exist;
}

// --- MPH group ---------------------------------------------------------------

namespace {

constexpr uint32_t kPrime = 16777619;
constexpr uint64_t M1 = 0xea38ec9079f01541ULL, M2 = 0x2723a30d96da1399ULL, M3 = 0x83cf8eadf876d2d7ULL,
                   M4 = 0xdbcfc27b643df693ULL;

uint64_t Rotl31(uint64_t x) { return (x << 31) | (x >> 33); }
uint64_t Mix(uint64_t h, uint64_t w) { return Rotl31((h ^ w) * M1) * M2; }
// Puts the bytes together lowest first, which gives the same value on any byte order and needs no
// alignment.
uint64_t R8(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t R4(const unsigned char* p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
}

// For 2 and up this is the power of two strictly above v: 3 gives 4, but 4 gives 8. It is at least
// 1, so size - 1 can be used as a mask.
uint32_t NextPow2(size_t v) {
  if (v <= 1) return 1;
  int bits = 0;
  while (v) {
    ++bits;
    v >>= 1;
  }
  return uint32_t(1) << bits;
}

}  // namespace

// Runs from the last byte to the first, so prepending one byte is a single step. Match relies on
// this and repeats the same recurrence; change both together.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kPrime + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t MemHash(std::string_view str, uint64_t seed) {
  constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;
  auto p = reinterpret_cast<const unsigned char*>(str.data());
  uint64_t n = str.size();
  uint64_t h = seed + n * k0;
  if (n > 32) {
    uint64_t x1 = seed * k1, x2 = seed * k2, x3 = seed * k3;
    // Takes 32-byte blocks in four lanes. A length of 32 skips this part and is covered by the
    // last tail branch; 64 leaves n = 0 and no tail.
    while (n >= 32) {
      h = Rotl31((h ^ R8(p)) * M1) * M2;
      x1 = Rotl31((x1 ^ R8(p + 8)) * M2) * M3;
      x2 = Rotl31((x2 ^ R8(p + 16)) * M3) * M4;
      x3 = Rotl31((x3 ^ R8(p + 24)) * M4) * M1;
      p += 32;
      n -= 32;
    }
    h = h ^ x1 ^ x2 ^ x3;
  }
  if (n == 0) {
  } else if (n < 4) {
    // For one byte all three reads hit p[0]; for two they hit p[0], p[1] and p[1].
    h = Mix(h, uint64_t(p[0]) | uint64_t(p[n / 2]) << 8 | uint64_t(p[n - 1]) << 16);
  } else if (n <= 8) {
    // The two reads may overlap, so no length needs a byte loop: 5 bytes are read as 0-3 and 1-4.
    // The longer branches do the same with eight-byte reads.
    h = Mix(h, R4(p) | R4(p + n - 4) << 32);
  } else if (n <= 16) {
    h = Mix(h, R8(p));
    h = Mix(h, R8(p + n - 8));
  } else {
    h = Mix(h, R8(p));
    h = Mix(h, R8(p + 8));
    h = Mix(h, R8(p + n - 16));
    h = Mix(h, R8(p + n - 8));
  }
  // Carries high bits down, which matters because callers keep only the low bits through a mask.
  h ^= h >> 29;
  h *= M3;
  h ^= h >> 32;
  return h;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type t) {
  std::string p = text::ToLower(pattern);
  uint32_t h = RollingHash(p);
  if (t == Type::Domain) {
    // A domain takes two keys, the name and the name with a leading dot. Since the hash runs
    // backwards, one more step with '.' gives the hash of the dotted key.
    ruleMap_["." + p] = h * kPrime + '.';
  }
  // Comes last because it moves p away. Duplicate patterns fall together on one key.
  ruleMap_[std::move(p)] = h;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type t) {
  switch (t) {
    case Type::Substr:
      // Created with the first keyword, so a group without keywords keeps a null ac_, which Build
      // and Match test for.
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, Type::Substr);
      break;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(pattern, t);
      break;
    case Type::Regex: {
      auto m = NewRegex(pattern);
      if (!m) return Fail(m.error());
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
    default:
      return Fail(Error("Unknown type"));
  }
  return count_;
}

Result<void> MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Without a key rules_ would be empty and Lookup would have nothing to compare with.
  if (ruleMap_.empty()) ruleMap_["empty___"] = RollingHash("empty___");
  const size_t k = ruleMap_.size();
  // About four keys share a level-0 bucket at most on average, while level 1 has room for each
  // key: 100 keys give 32 buckets and 128 slots.
  level0_.assign(NextPow2(k / 4), 0);
  level0Mask_ = uint32_t(level0_.size() - 1);
  level1_.assign(NextPow2(k), 0);
  level1Mask_ = uint32_t(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(k);
  for (auto& [key, h] : ruleMap_) {
    // The index is taken before the key is appended, so it is the key's position in rules_.
    buckets[h & level0Mask_].push_back(uint32_t(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_.clear();

  struct IndexBucket {
    uint32_t n;
    std::vector<uint32_t> vals;
  };
  std::vector<IndexBucket> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back({b, std::move(buckets[b])});
  }
  // Large buckets go first, while many slots are free, because all their keys must fit under a
  // single seed.
  std::stable_sort(order.begin(), order.end(),
                   [](const IndexBucket& a, const IndexBucket& b) { return a.vals.size() > b.vals.size(); });

  // A list made to collide (many keys in one level-0 bucket) has no seed
  // that places it; give up after far more tries than an honest list needs
  // (the last free slot of a full table is found in about `slots` tries).
  const uint64_t limit = (uint64_t(1) << 20) + 32 * uint64_t(level1_.size());
  std::vector<bool> occ(level1_.size(), false);
  std::vector<uint32_t> taken;
  for (const auto& b : order) {
    uint64_t seed = 0;
    for (;; ++seed) {
      if (seed >= limit) {
        return Fail(Error("mph: no seed places a bucket of " + std::to_string(b.vals.size()) + " keys"));
      }
      taken.clear();
      bool ok = true;
      for (uint32_t i : b.vals) {
        uint32_t slot = uint32_t(MemHash(rules_[i], seed) & level1Mask_);
        // Slots are claimed at once, so two keys of the same bucket that collide also reject the
        // seed.
        if (occ[slot]) {
          ok = false;
          break;
        }
        occ[slot] = true;
        taken.push_back(slot);
        level1_[slot] = i;
      }
      if (ok) break;
      // Only this attempt's claims are undone. Indexes left in level1_ are overwritten later or
      // turned down by the comparison in Lookup.
      for (uint32_t s : taken) occ[s] = false;
    }
    level0_[b.n] = uint32_t(seed);
  }
  return {};
}

// h must be RollingHash(s), as it picks the bucket whose seed places s.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
  if (level1_.empty()) return false;
  uint32_t seed = level0_[h & level0Mask_];
  uint32_t i = level1_[MemHash(s, seed) & level1Mask_];
  // A name that was never added also lands on some slot, so only the full comparison decides.
  return rules_[i] == s;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view s) const {
  uint32_t h = 0;
  for (size_t j = s.size(); j-- > 0;) {
    h = h * kPrime + static_cast<uint8_t>(s[j]);
    // At each dot h covers the suffix from there on. For "a.site.test" the lookups are ".test" and
    // then ".site.test", which a domain pattern "site.test" has stored. Stored keys are lower case
    // and s is compared as given, so the caller lowers it first.
    if (s[j] == '.' && Lookup(h, s.substr(j))) return {1};
  }
  // With the loop done h covers the whole name, which finds full patterns and a domain's bare
  // name.
  if (Lookup(h, s)) return {1};
  if (ac_ && ac_->Match(s)) return {1};
  for (const auto& e : otherMatchers_) {
    if (e.m->Match(s)) return {e.id};
  }
  return {};
}

}  // namespace zarvo::strmatcher
