// DomainSet: a static set of domain patterns packed into a succinct trie
// (level-order bitmaps plus one byte per edge, walked with rank and
// select). A few bytes per pattern for sets of hundreds of thousands of
// names; built once from a DomainSetBuilder, then only read, from any number
// of threads.
//
// Keys are the patterns lower-cased and reversed code point by code point
// (top-level domain first). In a key "+" stands for one or more whole
// labels and "*" for exactly one.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::trie {

class DomainSet;
using DomainSetPtr = std::shared_ptr<const DomainSet>;

class DomainSetBuilder {
 public:
  // "+.alpha.lan" adds the keys of alpha.lan and +.alpha.lan, ".alpha.lan"
  // only the latter; ValidAndSplitDomain's error is returned unchanged.
  Result<void> Insert(std::string_view pattern);
  void Reset() { keys_.clear(); }
  const std::vector<std::string>& Keys() const { return keys_; }
  // The set of the keys (none without keys); the keys are dropped.
  DomainSetPtr Build();

 private:
  std::vector<std::string> keys_;
};

// Builds from keys in their stored (reversed) form; none for no keys.
// visit, when given, sees every distinct key as its end is reached.
DomainSetPtr BuildDomainSet(std::vector<std::string> keys,
                            const std::function<void(std::string_view key)>& visit = nullptr);

class DomainSet {
 public:
  // Whether host matches a pattern of the set. ASCII hosts are folded while
  // walking; others are lower-cased with the full Unicode mapping first.
  bool Has(std::string_view host) const;
  bool MatchDomain(std::string_view host) const { return Has(host); }

  // Every pattern in its text form ("alpha.lan", ".alpha.lan" for the names
  // under it, "*" forms as stored), in byte order of the stored keys, until
  // f returns false. A "+." pattern comes out as its two entries.
  void Foreach(const std::function<bool(std::string_view pattern)>& f) const;

  // Version 1, then the leaf words, the label-bitmap words and the label
  // bytes, each after its count (64-bit big-endian).
  Result<void> WriteBin(std::ostream& out) const;

  // Memory held, in bytes (the benchmark reports it).
  size_t Size() const;
  size_t Nodes() const { return labels_.size() + 1; }

 private:
  friend DomainSetPtr BuildDomainSet(std::vector<std::string>, const std::function<void(std::string_view)>&);
  friend Result<DomainSetPtr> ReadDomainSetBin(std::istream& in);

  // Checks the shape a walk relies on (bit counts agree with the labels,
  // the leaf bitmap covers every node); "domain set is malformed" otherwise.
  Result<void> CheckShape() const;
  void BuildIndex();
  bool Bit(const std::vector<uint64_t>& bm, uint64_t k) const {
    return k / 64 < bm.size() && (bm[k / 64] >> (k % 64) & 1) != 0;
  }
  bool IsLeaf(uint64_t v) const { return Bit(leaves_, v); }
  // Number of 1 bits of the label bitmap below position x.
  uint64_t Rank1(uint64_t x) const;
  // Position of the 1 bit numbered i (from 0).
  uint64_t Select1(uint64_t i) const;
  // The first edge position of node v.
  uint64_t FirstEdge(uint64_t v) const { return v == 0 ? 0 : Select1(v - 1) + 1; }

  template <class Query>
  bool Walk(const Query& q) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::vector<uint8_t> labels_;
  // Derived, never stored: 1 bits before each word (one past the last too)
  // and the position of every 32nd 1 bit.
  std::vector<int32_t> ranks_;
  std::vector<int32_t> selects_;
};

// "version is invalid", "length is invalid", "domain set is malformed", or
// the read's error unchanged.
Result<DomainSetPtr> ReadDomainSetBin(std::istream& in);

}  // namespace zarvo::trie
