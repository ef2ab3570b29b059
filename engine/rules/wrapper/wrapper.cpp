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

constinit thread_local size_t t_slot = 0;
constinit thread_local bool t_owned = false;

size_t OwnedSlots() noexcept { return Table().Owned(); }

Slot TakeSlot() noexcept {
  const size_t slot = Table().Take();
  t_slot = slot + 1;
  t_owned = slot < Table().Owned();
  if (t_owned) {
    thread_local Release release;
    (void)release;
  }
  return {slot, t_owned};
}

namespace {
constexpr size_t kBlockCells = 1024;  // 32 KiB per shard
constexpr size_t kMaxShards = 65;     // 64 owned slots and the shared one
}  // namespace

class CellBlock {
 public:
  std::atomic<Cell*> shards[kMaxShards] = {};
};

namespace {

// Places of wrappers, made a block at a time and never freed (a rule list
// is rebuilt with every configuration: places are reused, not grown).
class Places {
 public:
  CellRef Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      auto* block = new CellBlock;
      for (size_t i = kBlockCells; i-- > 0;) free_.push_back({block, i});
    }
    CellRef ref = free_.back();
    free_.pop_back();
    // A reused place starts from zero in every shard that has counted.
    for (auto& shard : ref.block->shards) {
      if (Cell* cells = shard.load(std::memory_order_relaxed)) {
        Cell& c = cells[ref.index];
        c.hits.store(0, std::memory_order_relaxed);
        c.misses.store(0, std::memory_order_relaxed);
        c.hit_at.StoreUnixNano(0);
        c.miss_at.StoreUnixNano(0);
      }
    }
    return ref;
  }
  void Give(CellRef ref) {
    std::lock_guard lock(mu_);
    free_.push_back(ref);
  }
  Cell* Make(CellBlock& block, size_t slot) {
    std::lock_guard lock(mu_);
    Cell* cells = block.shards[slot].load(std::memory_order_relaxed);
    if (!cells) {
      // Page-aligned, so no other shard's block shares a page with it.
      cells = new (std::align_val_t(4096)) Cell[kBlockCells];
      block.shards[slot].store(cells, std::memory_order_release);
    }
    return cells;
  }

 private:
  std::mutex mu_;
  std::vector<CellRef> free_;
};

Places& ThePlaces() {
  static Places* p = new Places;  // outlives every wrapper
  return *p;
}

}  // namespace

CellRef TakeCell() { return ThePlaces().Take(); }
void GiveCell(CellRef ref) { ThePlaces().Give(ref); }

namespace {

// The cell of `ref` in `slot`, made on first use.
inline Cell& CellOf(CellRef ref, size_t slot) {
  Cell* cells = ref.block->shards[slot].load(std::memory_order_acquire);
  if (!cells) [[unlikely]]
    cells = ThePlaces().Make(*ref.block, slot);
  return cells[ref.index];
}

// The cell of `ref` in `slot` when that shard has counted; none otherwise.
const Cell* FindCell(CellRef ref, size_t slot) noexcept {
  const Cell* cells = ref.block->shards[slot].load(std::memory_order_acquire);
  return cells ? &cells[ref.index] : nullptr;
}

}  // namespace
}  // namespace detail

RuleWrapper::RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)), cell_(detail::TakeCell()) {}

RuleWrapper::~RuleWrapper() { detail::GiveCell(cell_); }

RuleMatch RuleWrapper::Match(Metadata& m, const RuleMatchHelper& h) const {
  // One named result, built in place: the answer's text is never moved.
  const bool off = IsDisabled();
  RuleMatch r = off ? RuleMatch{} : rule_->Match(m, h);
  if (!off) Count(r.matched, h.Now);
  return r;
}

void RuleWrapper::Hit(Clock::time_point at) const { Count(true, at); }
void RuleWrapper::Miss(Clock::time_point at) const { Count(false, at); }

inline void RuleWrapper::Count(bool hit, Clock::time_point at) const {
  if (at == Clock::time_point{}) at = Clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const detail::Slot slot = detail::ThisThreadSlot();
  detail::Cell& c = detail::CellOf(cell_, slot.index);
  std::atomic<uint64_t>& n = hit ? c.hits : c.misses;
  if (slot.owned) {
    // The cell's only writer: a plain increment, no locked instruction;
    // readers still see whole values.
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    n.fetch_add(1, std::memory_order_relaxed);
  }
  (hit ? c.hit_at : c.miss_at).StoreUnixNano(ns);
}

uint64_t RuleWrapper::Sum(std::atomic<uint64_t> detail::Cell::*field) const {
  uint64_t total = 0;
  for (size_t slot = 0; slot <= detail::OwnedSlots(); ++slot) {
    if (const detail::Cell* c = detail::FindCell(cell_, slot)) total += (c->*field).load(std::memory_order_relaxed);
  }
  return total;
}

Clock::time_point RuleWrapper::Latest(AtomicTime detail::Cell::*field) const {
  int64_t latest = 0;
  for (size_t slot = 0; slot <= detail::OwnedSlots(); ++slot) {
    if (const detail::Cell* c = detail::FindCell(cell_, slot)) latest = std::max(latest, (c->*field).UnixNano());
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(latest)));
}

uint64_t RuleWrapper::HitCount() const { return Sum(&detail::Cell::hits); }
uint64_t RuleWrapper::MissCount() const { return Sum(&detail::Cell::misses); }
Clock::time_point RuleWrapper::HitAt() const { return Latest(&detail::Cell::hit_at); }
Clock::time_point RuleWrapper::MissAt() const { return Latest(&detail::Cell::miss_at); }

namespace {

// Node storage for wrappers made one after another: consecutive nodes of a
// slab, so a walk down a rule list reads its wrappers as one stream the
// prefetcher follows instead of lines scattered over the heap. Freed nodes
// are reused; slabs are kept for the next rule list.
class NodePool {
 public:
  NodePool(size_t size, size_t align) : size_((size + align - 1) / align * align), align_(align) {}
  void* Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      constexpr size_t kNodes = 256;
      auto* slab = static_cast<char*>(::operator new(size_ * kNodes, std::align_val_t(align_)));
      for (size_t i = kNodes; i-- > 0;) free_.push_back(slab + i * size_);
    }
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  void Give(void* p) {
    std::lock_guard lock(mu_);
    free_.push_back(p);
  }

 private:
  const size_t size_;
  const size_t align_;
  std::mutex mu_;
  std::vector<void*> free_;
};

template <class T>
NodePool& PoolFor() {
  static NodePool* pool = new NodePool(sizeof(T), alignof(T));  // outlives every wrapper
  return *pool;
}

template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(PoolFor<T>().Take());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return ::operator delete(p, std::align_val_t(alignof(T)));
    PoolFor<T>().Give(p);
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::allocate_shared<RuleWrapper>(NodeAllocator<RuleWrapper>(), std::move(rule));
}

}  // namespace zarvo::rules::wrapper
