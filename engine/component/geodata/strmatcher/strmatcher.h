// Host-name matchers for GeoSite lists: four single-pattern matchers, an
// Aho-Corasick automaton over a 53-symbol host-name alphabet, and
// MphMatcherGroup, which answers a whole list with a two-level minimal
// perfect hash (full and domain patterns), the automaton (keywords) and a
// list of regular expressions (RE2 syntax).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/common/errors/errors.h"

namespace re2 {
class RE2;
}

namespace zarvo::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view s) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// Full, Substr and Domain compare bytes exactly (no case folding); Regex
// compiles the pattern (its error is returned). Another value is refused
// with "Unknown type".
Result<MatcherPtr> New(Type t, std::string_view pattern);

// Keyword (and full/domain) patterns matched from the last byte of a name
// to the first. Letters fold case; the other bytes below 127 map onto the
// 53 symbols as the host-name alphabet says.
class ACAutomaton {
 public:
  ACAutomaton();
  void Add(std::string_view pattern, Type kind);
  // Failure links, and the output links that let a keyword ending inside a
  // longer path still be seen.
  void Build();
  bool Match(std::string_view s) const;

  static constexpr int kSymbols = 53;

 private:
  struct Edge {
    bool edgeType = false;  // made by Add (true) or filled in by Build
    uint32_t nextNode = 0;
  };
  struct Node {
    Edge e[kSymbols];
  };
  struct MatchType {
    Type matchType = Type::Full;
    bool exist = false;
  };
  uint32_t Step(uint32_t node, int sym);

  std::vector<Node> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  // A keyword ends at this node or at one on its failure chain.
  std::vector<bool> substrOut_;
  uint32_t count_ = 0;
  // Keywords holding a byte of 127 or above: the alphabet has no symbol for
  // them, so they are searched directly (same folding for the other bytes).
  std::vector<std::string> wide_;
};

// Hashes of the group (exposed for tests).
uint32_t RollingHash(std::string_view s);
uint64_t MemHash(std::string_view s, uint64_t seed);

class MphMatcherGroup {
 public:
  MphMatcherGroup() = default;
  // Always answers the id 1 for an accepted pattern; a regular expression
  // that does not compile gives id 0 and its error.
  Result<uint32_t> AddPattern(std::string_view pattern, Type t);
  void AddFullOrDomainPattern(std::string_view pattern, Type t);
  // Fails only when no seed places a bucket within a generous bound (a
  // hostile list); the group must not be used then.
  Result<void> Build();
  bool Lookup(uint32_t h, std::string_view s) const;
  // s lower-cased by the caller. [1] or [regex id] on a match, else empty.
  std::vector<uint32_t> Match(std::string_view s) const;

  size_t RuleCount() const { return rules_.size(); }

 private:
  struct MatcherEntry {
    MatcherPtr m;
    uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<MatcherEntry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace zarvo::strmatcher
