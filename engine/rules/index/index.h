// A rule list with its long runs of host rules looked up instead of tested
// one by one. The list is still walked in order: Next gives the walk the
// next position worth asking, jumping over the rules of a run that cannot
// match the flow, and the walk asks that rule as before (so its wrapper
// counts the hit, a switched-off rule still says no, and the walk goes on
// from the following position exactly as it would have).
//
// A run is a stretch of consecutive DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD
// and IP-CIDR rules (IP-CIDR6 and the source kinds included; bare or
// wrapped). Host rules read only the host; address rules read only their
// address, and a destination rule without no-resolve asks for the address
// when the flow has none: such a flow is given each of those rules back, so
// the lookup happens where it did. Skipping the rules that cannot match
// thus changes no answer; a wrapper's miss count and time are left as they
// were for the skipped rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/constant/rule.h"

namespace zarvo::rules::index {

class ListIndex {
 public:
  // Runs shorter than min_run are left to the plain walk.
  static constexpr size_t kMinRun = 8;

  // The index of `rules` (kept by the caller, unchanged, as long as the
  // index is used with it).
  explicit ListIndex(std::span<const constant::RulePtr> rules, size_t min_run = kMinRun);
  ~ListIndex();
  ListIndex(ListIndex&&) noexcept;
  ListIndex& operator=(ListIndex&&) noexcept;

  // The lowest position p >= from whose rule may match m: inside a run the
  // lowest rule of the run that matches the host (or the run's end when
  // none does), elsewhere `from` itself. At most the list's size.
  size_t Next(size_t from, const constant::Metadata& m) const;

  size_t size() const { return size_; }
  // Rules covered by runs, and the bytes the runs hold.
  size_t IndexedRules() const;
  size_t Bytes() const;

 private:
  struct Run;
  size_t size_ = 0;
  // Per position: 1 + the run it belongs to, 0 outside every run.
  std::vector<uint32_t> runOf_;
  std::vector<std::unique_ptr<Run>> runs_;
};

}  // namespace zarvo::rules::index
