// The rule wrapper of the main rule list: an on/off switch and hit/miss
// statistics around a rule.
//
// Every flow tests every rule before the one it matches, from every core at
// once, so the statistics are built not to cost a shared write per test:
// counts and stamps live in per-thread shards (one writer each, each
// shard's cells of all wrappers side by side), summed when read; stamps
// come from the helper's Now (one clock read per rule walk) and fall back
// to the clock only when a caller leaves it unset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"
#include "engine/constant/rule.h"

namespace zarvo::rules::wrapper {

// A point in time held in one atomic 64-bit integer as nanoseconds since
// the Unix epoch; zero reads as 1970-01-01T00:00:00Z.
class AtomicTime {
 public:
  // The stored time in the local zone.
  text::Time Load() const;
  void Store(const text::Time& t);
  // Stores t and gives the previous value.
  text::Time Swap(const text::Time& t);
  // RFC 3339 with nanoseconds, in the local zone.
  std::string MarshalText() const;
  // Strict RFC 3339; on error nothing is stored.
  Result<void> UnmarshalText(std::string_view text);

  int64_t UnixNano() const { return ns_.load(std::memory_order_relaxed); }
  void StoreUnixNano(int64_t ns) { ns_.store(ns, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> ns_{0};
};

namespace detail {
// The shard this thread counts in: threads take a slot of their own (the
// lowest free one) on first use and give it back when they end; threads
// beyond the slots share the last shard and count with atomic additions.
struct Slot {
  size_t index;
  bool owned;  // this thread is the shard's only writer
};
// This thread's slot plus one (0: none taken yet). Plain thread-locals
// with constant initialisation, so reading them costs no call.
extern constinit thread_local size_t t_slot;
extern constinit thread_local bool t_owned;
Slot TakeSlot() noexcept;
inline Slot ThisThreadSlot() noexcept {
  if (t_slot == 0) [[unlikely]]
    return TakeSlot();
  return {t_slot - 1, t_owned};
}
// Owned slots (at least 1): one per processor, at most 64.
size_t OwnedSlots() noexcept;

// One wrapper's statistics in one shard.
struct Cell {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  AtomicTime hit_at;
  AtomicTime miss_at;
};

// The cells of a range of wrappers: per shard one block of its own (pages
// apart from the other shards' blocks), made when the shard first counts.
// A thread walking the rule list so writes one dense run of its own
// memory, and never a cache line (or a neighbour the prefetcher pulls in)
// that another core writes.
class CellBlock;
// A wrapper's place: its block and index. Released when the wrapper ends;
// the next wrapper given the place starts from zero.
struct CellRef {
  CellBlock* block;
  size_t index;
};
CellRef TakeCell();
void GiveCell(CellRef ref);
}  // namespace detail

// One cache line: a test reads the rule, the switch and the place.
class alignas(64) RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule);
  ~RuleWrapper() override;
  RuleWrapper(const RuleWrapper&) = delete;
  RuleWrapper& operator=(const RuleWrapper&) = delete;

  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  // Disabled: no match, nothing counted. Otherwise the rule's answer,
  // counted as a hit or a miss stamped with h.Now (the clock when unset).
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;

  // Count one hit or miss at `at` (the current time when left unset).
  void Hit(std::chrono::system_clock::time_point at = {}) const;
  void Miss(std::chrono::system_clock::time_point at = {}) const;

  // Counts are sums over the shards; a time is the latest of the shards'
  // last stamps (each thread's own stamps in the order it stored them), the
  // epoch when none.
  uint64_t HitCount() const override;
  uint64_t MissCount() const override;
  std::chrono::system_clock::time_point HitAt() const override;
  std::chrono::system_clock::time_point MissAt() const override;

  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

 private:
  void Count(bool hit, std::chrono::system_clock::time_point at) const;
  std::chrono::system_clock::time_point Latest(AtomicTime detail::Cell::*field) const;
  uint64_t Sum(std::atomic<uint64_t> detail::Cell::*field) const;

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  detail::CellRef cell_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace zarvo::rules::wrapper
