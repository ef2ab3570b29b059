#include "engine/rules/wrapper/wrapper.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo::rules::wrapper {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using Clock = std::chrono::system_clock;

text::Time AtomicTime::Load() const { return text::Time::Unix(0, UnixNano()); }

void AtomicTime::Store(const text::Time& t) { StoreUnixNano(t.UnixNano()); }

text::Time AtomicTime::Swap(const text::Time& t) {
  return text::Time::Unix(0, ns_.exchange(t.UnixNano(), std::memory_order_relaxed));
}

std::string AtomicTime::MarshalText() const { return text::FormatRFC3339Nano(Load()); }

Result<void> AtomicTime::UnmarshalText(std::string_view s) {
  auto t = text::Parse(text::kRFC3339, s);
  if (!t) return Fail(t.error());
  Store(*t);
  return {};
}

namespace detail {
namespace {

class SlotTable {
 public:
  SlotTable() : owned_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64)), used_(owned_, false) {}

  size_t Owned() const noexcept { return owned_; }
  // The shared shard's index when all slots are taken.
  size_t Take() {
    std::lock_guard lock(mu_);
    auto it = std::find(used_.begin(), used_.end(), false);
    if (it == used_.end()) return owned_;
    *it = true;
    return static_cast<size_t>(it - used_.begin());
  }
  void Give(size_t slot) {
    std::lock_guard lock(mu_);
    if (slot < owned_) used_[slot] = false;
  }

 private:
  const size_t owned_;
  std::mutex mu_;
  std::vector<bool> used_;
};

// Never destroyed: threads may end after static destruction has begun.
SlotTable& Table() {
  static SlotTable* t = new SlotTable;
  return *t;
}

// This thread's slot plus one (0: none taken yet), and whether it is the
// slot's only writer. Plain thread-locals, so the common path costs no
// initialisation check.
constinit thread_local size_t t_slot = 0;
constinit thread_local bool t_owned = false;

// Gives the slot back when the thread ends. Counting that happens later in
// the thread's exit (other thread-local destructors) goes to the shared
// shard, so a slot never has two writers.
struct Release {
  ~Release() {
    if (t_owned) Table().Give(t_slot - 1);
    t_slot = Table().Owned() + 1;
    t_owned = false;
  }
};

}  // namespace

size_t OwnedSlots() noexcept { return Table().Owned(); }

Slot ThisThreadSlot() noexcept {
  if (t_slot == 0) {
    const size_t slot = Table().Take();
    t_slot = slot + 1;
    t_owned = slot < Table().Owned();
    if (t_owned) {
      thread_local Release release;
      (void)release;
    }
  }
  return {t_slot - 1, t_owned};
}

}  // namespace detail

RuleWrapper::RuleWrapper(constant::RulePtr rule)
    : rule_(std::move(rule)),
      shards_count_(detail::OwnedSlots() + 1),
      shards_(std::make_unique<Shard[]>(shards_count_)) {}

RuleWrapper::~RuleWrapper() = default;

RuleMatch RuleWrapper::Match(Metadata& m, const RuleMatchHelper& h) const {
  if (IsDisabled()) return {};
  RuleMatch r = rule_->Match(m, h);
  Count(r.matched, h.Now);
  return r;
}

void RuleWrapper::Hit(Clock::time_point at) const { Count(true, at); }
void RuleWrapper::Miss(Clock::time_point at) const { Count(false, at); }

void RuleWrapper::Count(bool hit, Clock::time_point at) const {
  if (at == Clock::time_point{}) at = Clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const detail::Slot slot = detail::ThisThreadSlot();
  Shard& s = shards_[slot.index];
  std::atomic<uint64_t>& n = hit ? s.hits : s.misses;
  if (slot.owned) {
    // The only writer of this line: a plain increment, no locked
    // instruction; readers still see whole values.
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    n.fetch_add(1, std::memory_order_relaxed);
  }
  (hit ? s.hit_at : s.miss_at).StoreUnixNano(ns);
}

uint64_t RuleWrapper::Sum(std::atomic<uint64_t> Shard::*field) const {
  uint64_t total = 0;
  for (size_t i = 0; i < shards_count_; ++i) total += (shards_[i].*field).load(std::memory_order_relaxed);
  return total;
}

Clock::time_point RuleWrapper::Latest(AtomicTime Shard::*field) const {
  int64_t latest = 0;
  for (size_t i = 0; i < shards_count_; ++i) latest = std::max(latest, (shards_[i].*field).UnixNano());
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(latest)));
}

uint64_t RuleWrapper::HitCount() const { return Sum(&Shard::hits); }
uint64_t RuleWrapper::MissCount() const { return Sum(&Shard::misses); }
Clock::time_point RuleWrapper::HitAt() const { return Latest(&Shard::hit_at); }
Clock::time_point RuleWrapper::MissAt() const { return Latest(&Shard::miss_at); }

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace zarvo::rules::wrapper
