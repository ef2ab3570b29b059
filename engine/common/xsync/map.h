// Map: the engine's concurrent hash map for tables that many tasks read and
// write at once (live flows, the NAT table, loopback detection, per-URL proxy
// state, UDP associations).
//
// - Lookups take no lock and write no shared memory. They run inside an epoch
//   critical section (epoch.h): replaced entries, deleted entries and tables
//   left behind by a resize are retired and freed only once no reader can
//   still hold them.
// - Writers lock one root bucket, which guards its whole overflow chain.
// - A bucket is one 64-byte cache line: a tag word with one byte per slot
//   (0x80 | the low 7 bits of the hash), five entry pointers, the link to the
//   next bucket and a 4-byte lock. The five tags are compared in one word
//   operation before any key is touched.
// - Entries are immutable once published; an update installs a new entry.
// - The table grows when an insertion finds its chain full while the count is
//   above 75% of the slots, shrinks when a deletion empties a bucket while the
//   count is at most 1/128 of the slots, and is replaced on Clear. The move of
//   the entries is shared by the writers that meet a running resize.
// - The element count is spread over 8 to 32 cache-line stripes.
//
// Functions handed to the map (the supplier of LoadOrStoreFn) run under a
// bucket lock and must not call the same map. Range's visitor runs with no
// lock held and may call anything.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/maphash/maphash.h"
#include "engine/common/xsync/epoch.h"

namespace zarvo::xsync {

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr int64_t kMinTableLen = 32;
inline constexpr double kLoadFactor = 0.75;
inline constexpr int kShrinkFraction = 128;
inline constexpr uint64_t kDefaultMeta = 0;
inline constexpr uint64_t kSlotBytes = 0xFFFFFFFFFFull;
inline constexpr uint64_t kHighBits = 0x8080808080ull;
inline constexpr uint64_t kLowBytes = 0x0101010101010101ull;
inline constexpr size_t kRangeBuffer = 80;
inline constexpr uint64_t kResizeSeqShift = 5;
inline constexpr uint64_t kHelpersMask = 31;

// Integer keys: two multiplications instead of the general hash.
inline uint64_t HashUint64(uint64_t key, uint64_t seed) {
  uint64_t x = key ^ seed;
  x = maphash::detail::Fold(x, 0x2D358DCCAA6C78A5ull);
  return maphash::detail::Fold(x, 0x8BB84B93962EACC9ull);
}

template <class K>
uint64_t HashKey(maphash::Seed seed, const K& key) {
  if constexpr (std::is_integral_v<K>) {
    return HashUint64(static_cast<uint64_t>(key), seed.s);
  } else {
    return maphash::Comparable(seed, key);
  }
}

inline uint64_t H1(uint64_t h) { return h >> 7; }
inline uint8_t H2(uint64_t h) { return static_cast<uint8_t>((h & 0x7F) | 0x80); }
inline uint64_t Broadcast(uint8_t b) { return kLowBytes * b; }
inline uint64_t MarkZeroBytes(uint64_t w) { return (w - kLowBytes) & ~w & kHighBits; }
inline int FirstMarkedByteIndex(uint64_t w) { return std::countr_zero(w) / 8; }
inline uint64_t SetByte(uint64_t w, uint8_t b, int idx) {
  int shift = idx * 8;
  return (w & ~(uint64_t{0xFF} << shift)) | (uint64_t{b} << shift);
}

// clamp(buckets >> 10, 8, 32) counter stripes.
inline int64_t StripesFor(int64_t buckets) { return std::clamp<int64_t>(buckets >> 10, 8, 32); }

// count > trunc(buckets * 5 * 0.75)
inline int64_t GrowThreshold(int64_t buckets) {
  return static_cast<int64_t>(static_cast<double>(buckets) * kEntriesPerBucket * kLoadFactor);
}
// count <= (buckets * 5) >> 7
inline int64_t ShrinkThreshold(int64_t buckets) { return (buckets * kEntriesPerBucket) / kShrinkFraction; }

// The most tasks that may assist one transfer besides its owner.
inline int64_t AssistLimitFor(int64_t parallelism) { return std::clamp<int64_t>(parallelism - 1, 1, 31); }
int64_t AssistLimit();  // for this process: min(scheduler parallelism, CPUs)

// A 4-byte lock so that a bucket fits one cache line: spins briefly, then
// sleeps on the word (futex-backed atomic wait).
class BucketLock {
 public:
  void lock() {
    uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    LockSlow();
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }

 private:
  void LockSlow() {
    for (int i = 0; i < 64; ++i) {
      uint32_t c = 0;
      if (s_.load(std::memory_order_relaxed) == 0 &&
          s_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // 2 = locked with possible sleepers.
    while (s_.exchange(2, std::memory_order_acquire) != 0) s_.wait(2, std::memory_order_relaxed);
  }
  std::atomic<uint32_t> s_{0};  // 0 free, 1 locked, 2 locked and contended
};

}  // namespace detail

// Map statistics for diagnostics and tests.
struct MapStats {
  int64_t root_buckets = 0;
  int64_t total_buckets = 0;  // root and overflow buckets
  int64_t size = 0;
  int64_t total_growths = 0;
  int64_t total_shrinks = 0;
  uint64_t seed = 0;
};

struct MapConfig {
  int64_t min_table_len = 0;  // rounded up to a power of two, at least 32; 0 means 32
  bool grow_only = false;
};

template <class K, class V>
class Map {
 public:
  Map() = default;
  explicit Map(MapConfig cfg) : min_table_len_(cfg.min_table_len), grow_only_(cfg.grow_only) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Not safe against concurrent use: the owner outlives every user.
  ~Map() {
    Table* t = table_.load(std::memory_order_acquire);
    if (t != nullptr) FreeTable(t, true);
  }

  // The value of key, lock-free.
  std::optional<V> Load(const K& key) {
    EpochGuard g;
    Table* t = CurrentTable();
    uint64_t h = detail::HashKey(t->seed, key);
    if (Entry* e = Find(t, h, key)) return e->value;
    return std::nullopt;
  }

  // Inserts the pair or replaces the entry of an equal key.
  void Store(const K& key, V value) {
    EpochGuard g;
    for (;;) {
      Table* t = CurrentTable();
      const int64_t len = t->len;
      const uint64_t h = detail::HashKey(t->seed, key);
      const uint64_t bidx = detail::H1(h) & static_cast<uint64_t>(len - 1);
      Bucket* root = &t->buckets[bidx];
      root->mu.lock();
      if (uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst); InProgress(ctl)) {
        root->mu.unlock();
        HelpResize(ctl >> detail::kResizeSeqShift);
        continue;
      }
      if (table_.load(std::memory_order_seq_cst) != t) {
        root->mu.unlock();
        continue;
      }
      Bucket* empty_b = nullptr;
      int empty_idx = 0;
      for (Bucket* b = root;;) {
        uint64_t meta = b->tag_word.load(std::memory_order_relaxed);
        if (Slot* s = MatchInBucket(b, meta, detail::H2(h), key)) {
          Entry* old = s->load(std::memory_order_relaxed);
          s->store(new Entry{old->key, std::move(value)}, std::memory_order_seq_cst);
          root->mu.unlock();
          Retire(old);
          return;
        }
        if (empty_b == nullptr) {
          uint64_t free = ~meta & detail::kHighBits;
          if (free != 0) {
            empty_b = b;
            empty_idx = detail::FirstMarkedByteIndex(free);
          }
        }
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (next != nullptr) {
          b = next;
          continue;
        }
        if (empty_b != nullptr) {
          Publish(empty_b, empty_idx, detail::H2(h), new Entry{key, std::move(value)});
          root->mu.unlock();
          AddSize(t, bidx, 1);
          return;
        }
        if (SumSize(t) > detail::GrowThreshold(len)) {
          root->mu.unlock();
          Resize(t, Hint::kGrow);
          break;  // retry on the grown table
        }
        b->next.store(NewBucket(detail::H2(h), new Entry{key, std::move(value)}), std::memory_order_release);
        root->mu.unlock();
        AddSize(t, bidx, 1);
        return;
      }
    }
  }

  // The present value and true, or stores `value` and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::optional<V> v(std::move(value));
    return DoCompute(key, Mode::kLoadOrCompute, [&](const V* cur, std::optional<V>& out) {
      if (cur != nullptr) return ComputeOp::kCancel;
      out = std::move(v);
      return ComputeOp::kUpdate;
    });
  }

  // As LoadOrStore, but the value comes from supplier(), which runs at most
  // once per call, only for an absent key, under the key's bucket lock: many
  // concurrent callers for one absent key make exactly one value.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& supplier) {
    return DoCompute(key, Mode::kLoadOrCompute, [&](const V* cur, std::optional<V>& out) {
      if (cur != nullptr) return ComputeOp::kCancel;
      out.emplace(std::forward<F>(supplier)());
      return ComputeOp::kUpdate;
    });
  }

  // Removes the entry and returns its value.
  std::optional<V> LoadAndDelete(const K& key) {
    auto [v, loaded] =
        DoCompute(key, Mode::kLoadAndDelete, [](const V*, std::optional<V>&) { return ComputeOp::kDelete; });
    if (!loaded) return std::nullopt;
    return std::move(v);
  }

  // Calls visit(key, value) for the entries until it returns false. Each
  // chain is copied under its lock and visited with no lock held; the walk
  // stays on the table it started on, even across a resize.
  template <class F>
  void Range(F&& visit) {
    EpochGuard g;
    Table* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) return;
    std::vector<Entry*> buf;
    buf.reserve(detail::kRangeBuffer);
    for (int64_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed))
        for (auto& s : b->entries)
          if (Entry* e = s.load(std::memory_order_relaxed)) buf.push_back(e);
      root->mu.unlock();
      for (Entry* e : buf)
        if (!visit(std::as_const(e->key), std::as_const(e->value))) return;
      buf.clear();
    }
  }

  // The element count of the current table.
  int64_t Size() {
    EpochGuard g;
    Table* t = table_.load(std::memory_order_acquire);
    return t == nullptr ? 0 : SumSize(t);
  }

  // Replaces the table by an empty one of the minimum length and a new seed.
  void Clear() {
    EpochGuard g;
    Resize(CurrentTable(), Hint::kClear);
  }

  MapStats Stats() {
    EpochGuard g;
    MapStats st;
    st.total_growths = total_growths_.load(std::memory_order_relaxed);
    st.total_shrinks = total_shrinks_.load(std::memory_order_relaxed);
    Table* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) return st;
    st.root_buckets = t->len;
    st.size = SumSize(t);
    st.seed = t->seed.s;
    for (int64_t i = 0; i < t->len; ++i)
      for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_acquire))
        ++st.total_buckets;
    return st;
  }

 private:
  enum class ComputeOp { kCancel = 0, kUpdate = 1, kDelete = 2 };
  enum class Mode { kLoadOrCompute, kLoadAndDelete };
  enum class Hint { kGrow = 0, kShrink = 1, kClear = 2 };

  struct Entry {
    K key;
    V value;
  };
  using Slot = std::atomic<Entry*>;

  struct alignas(64) Bucket {
    std::atomic<uint64_t> tag_word{detail::kDefaultMeta};
    Slot entries[detail::kEntriesPerBucket]{};
    std::atomic<Bucket*> next{nullptr};
    detail::BucketLock mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };

  struct Table {
    Table(int64_t n, maphash::Seed s)
        : buckets(new Bucket[n]),
          len(n),
          size(new Stripe[detail::StripesFor(n)]),
          stripes(detail::StripesFor(n)),
          seed(s) {}
    std::unique_ptr<Bucket[]> buckets;
    int64_t len;
    std::unique_ptr<Stripe[]> size;
    int64_t stripes;
    maphash::Seed seed;
  };

  static bool InProgress(uint64_t ctl) { return ((ctl >> detail::kResizeSeqShift) & 1) != 0; }

  Table* CurrentTable() {
    Table* t = table_.load(std::memory_order_acquire);
    if (t != nullptr) [[likely]]
      return t;
    std::call_once(init_once_, [this] { Init(); });
    return table_.load(std::memory_order_acquire);
  }

  void Init() {
    int64_t n = min_table_len_ <= 0 ? detail::kMinTableLen : min_table_len_;
    n = std::max<int64_t>(std::bit_ceil(static_cast<uint64_t>(n)), detail::kMinTableLen);
    min_table_len_ = n;
    table_.store(new Table(n, maphash::MakeSeed()), std::memory_order_release);
  }

  // Under the root lock.
  static Slot* MatchInBucket(Bucket* b, uint64_t meta, uint8_t h2, const K& key) {
    for (uint64_t marks = detail::MarkZeroBytes(meta ^ detail::Broadcast(h2)); marks != 0;
         marks &= marks - 1) {
      Slot* s = &b->entries[detail::FirstMarkedByteIndex(marks)];
      Entry* e = s->load(std::memory_order_relaxed);
      if (e != nullptr && e->key == key) return s;
    }
    return nullptr;
  }

  // Lock-free search of the key's chain.
  static Entry* Find(Table* t, uint64_t h, const K& key) {
    const uint8_t h2 = detail::H2(h);
    for (Bucket* b = &t->buckets[detail::H1(h) & static_cast<uint64_t>(t->len - 1)]; b != nullptr;
         b = b->next.load(std::memory_order_acquire)) {
      const uint64_t meta = b->tag_word.load(std::memory_order_acquire);
      for (uint64_t marks = detail::MarkZeroBytes(meta ^ detail::Broadcast(h2)); marks != 0;
           marks &= marks - 1) {
        Entry* e = b->entries[detail::FirstMarkedByteIndex(marks)].load(std::memory_order_acquire);
        if (e != nullptr && e->key == key) return e;
      }
    }
    return nullptr;
  }

  // Tag first, then the pointer: a reader that sees the tag but a null
  // pointer skips the slot.
  static void Publish(Bucket* b, int idx, uint8_t h2, Entry* e) {
    uint64_t meta = b->tag_word.load(std::memory_order_relaxed);
    b->tag_word.store(detail::SetByte(meta, h2, idx), std::memory_order_seq_cst);
    b->entries[idx].store(e, std::memory_order_seq_cst);
  }

  static Bucket* NewBucket(uint8_t h2, Entry* e) {
    auto* b = new Bucket;
    b->tag_word.store(h2, std::memory_order_relaxed);
    b->entries[0].store(e, std::memory_order_relaxed);
    return b;
  }

  static void Retire(Entry* e) { xsync::Retire(e); }

  static int64_t SumSize(Table* t) {
    int64_t sum = 0;
    for (int64_t i = 0; i < t->stripes; ++i) sum += t->size[i].c.load(std::memory_order_relaxed);
    return sum;
  }

  static void AddSize(Table* t, uint64_t bidx, int64_t delta) {
    t->size[bidx & static_cast<uint64_t>(t->stripes - 1)].c.fetch_add(delta, std::memory_order_relaxed);
  }

  // Frees a table no reader can reach any more: its overflow buckets, and its
  // entries too when they were not moved into a successor (Clear, the map's
  // end).
  static void FreeTable(Table* t, bool with_entries) {
    for (int64_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b != nullptr;) {
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (with_entries)
          for (auto& s : b->entries) delete s.load(std::memory_order_relaxed);
        if (b != root) delete b;
        b = next;
      }
    }
    delete t;
  }

  // The shared path of LoadOrStore, LoadOrStoreFn and LoadAndDelete.
  // fn(current value or null, out) decides; `out` receives a new value.
  template <class F>
  std::pair<V, bool> DoCompute(const K& key, Mode mode, F&& fn) {
    EpochGuard g;
    for (;;) {
      Table* t = CurrentTable();
      const int64_t len = t->len;
      const uint64_t h = detail::HashKey(t->seed, key);
      const uint8_t h2 = detail::H2(h);
      const uint64_t bidx = detail::H1(h) & static_cast<uint64_t>(len - 1);

      // Lock-free pre-check.
      if (Entry* e = Find(t, h, key)) {
        if (mode == Mode::kLoadOrCompute) return {e->value, true};
      } else if (mode == Mode::kLoadAndDelete) {
        return {V{}, false};
      }

      Bucket* root = &t->buckets[bidx];
      root->mu.lock();
      if (uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst); InProgress(ctl)) {
        root->mu.unlock();
        HelpResize(ctl >> detail::kResizeSeqShift);
        continue;
      }
      if (table_.load(std::memory_order_seq_cst) != t) {
        root->mu.unlock();
        continue;
      }
      Bucket* empty_b = nullptr;
      int empty_idx = 0;
      bool retry = false;
      for (Bucket* b = root;;) {
        uint64_t meta = b->tag_word.load(std::memory_order_relaxed);
        if (Slot* s = MatchInBucket(b, meta, h2, key)) {
          Entry* old = s->load(std::memory_order_relaxed);
          std::optional<V> out;
          switch (fn(&std::as_const(old->value), out)) {
            case ComputeOp::kCancel:
              root->mu.unlock();
              return {old->value, true};
            case ComputeOp::kUpdate:
              s->store(new Entry{old->key, std::move(*out)}, std::memory_order_seq_cst);
              root->mu.unlock();
              Retire(old);
              return {old->value, true};  // still readable: retired, not freed
            case ComputeOp::kDelete: {
              const int idx = static_cast<int>(s - b->entries);
              b->tag_word.store(detail::SetByte(meta, 0, idx), std::memory_order_seq_cst);
              s->store(nullptr, std::memory_order_seq_cst);
              root->mu.unlock();
              AddSize(t, bidx, -1);
              if (b->tag_word.load(std::memory_order_seq_cst) == detail::kDefaultMeta)
                Resize(t, Hint::kShrink);
              Retire(old);
              return {old->value, true};
            }
          }
        }
        if (empty_b == nullptr) {
          uint64_t free = ~meta & detail::kHighBits;
          if (free != 0) {
            empty_b = b;
            empty_idx = detail::FirstMarkedByteIndex(free);
          }
        }
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (next != nullptr) {
          b = next;
          continue;
        }
        if (empty_b == nullptr && SumSize(t) > detail::GrowThreshold(len)) {
          // Grow first, without calling fn.
          root->mu.unlock();
          Resize(t, Hint::kGrow);
          retry = true;
          break;
        }
        std::optional<V> out;
        if (fn(nullptr, out) != ComputeOp::kUpdate) {
          root->mu.unlock();
          return {V{}, false};
        }
        auto* e = new Entry{key, std::move(*out)};
        if (empty_b != nullptr)
          Publish(empty_b, empty_idx, h2, e);
        else
          b->next.store(NewBucket(h2, e), std::memory_order_release);
        root->mu.unlock();
        AddSize(t, bidx, 1);
        return {e->value, false};  // readable under our guard even if removed meanwhile
      }
      if (retry) continue;
    }
  }

  // ---- resize ----

  void Resize(Table* seen, Hint hint) {
    if (hint == Hint::kShrink) {
      if (grow_only_ || seen->len == min_table_len_ || SumSize(seen) > detail::ShrinkThreshold(seen->len))
        return;
    }
    uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
    const uint64_t seq = ctl >> detail::kResizeSeqShift;
    if (InProgress(ctl)) {
      HelpResize(seq);
      return;
    }
    uint64_t expected = seq << detail::kResizeSeqShift;
    if (!resize_ctl_.compare_exchange_strong(expected, (seq + 1) << detail::kResizeSeqShift,
                                             std::memory_order_seq_cst)) {
      HelpResize(seq);
      return;
    }
    // This task owns the resize.
    Table* cur = table_.load(std::memory_order_seq_cst);
    const int64_t n = cur->len;
    Table* nt = nullptr;
    switch (hint) {
      case Hint::kGrow:
        total_growths_.fetch_add(1, std::memory_order_relaxed);
        nt = new Table(n * 2, cur->seed);
        break;
      case Hint::kShrink:
        if (min_table_len_ < n && SumSize(cur) <= detail::ShrinkThreshold(n)) {
          total_shrinks_.fetch_add(1, std::memory_order_relaxed);
          nt = new Table(n / 2, cur->seed);
        } else {
          std::lock_guard lk(resize_mu_);
          resize_ctl_.store((seq + 2) << detail::kResizeSeqShift, std::memory_order_seq_cst);
          resize_cond_.notify_all();
          return;
        }
        break;
      case Hint::kClear:
        nt = new Table(min_table_len_, maphash::MakeSeed());
        break;
      default:
        std::fprintf(stderr, "unexpected resize hint: %d\n", static_cast<int>(hint));
        std::abort();
    }
    if (hint != Hint::kClear) {
      resize_idx_.store(0, std::memory_order_seq_cst);
      next_table_.store(nt, std::memory_order_seq_cst);
      Transfer(cur, nt);
    }
    while ((resize_ctl_.load(std::memory_order_seq_cst) & detail::kHelpersMask) != 0)
      std::this_thread::yield();
    table_.store(nt, std::memory_order_seq_cst);
    next_table_.store(nullptr, std::memory_order_seq_cst);
    {
      std::lock_guard lk(resize_mu_);
      for (;;) {
        uint64_t want = (seq + 1) << detail::kResizeSeqShift;
        if (resize_ctl_.compare_exchange_strong(want, (seq + 2) << detail::kResizeSeqShift,
                                                std::memory_order_seq_cst))
          break;
        std::this_thread::yield();
      }
      resize_cond_.notify_all();
    }
    // The old table (its buckets; after a clear also its entries) goes once
    // no reader or late writer can still be inside it.
    if (hint == Hint::kClear)
      xsync::Retire(cur, [](void* p) { FreeTable(static_cast<Table*>(p), true); });
    else
      xsync::Retire(cur, [](void* p) { FreeTable(static_cast<Table*>(p), false); });
  }

  void HelpResize(uint64_t seq) {
    Table* t;
    Table* nt;
    for (;;) {
      t = table_.load(std::memory_order_seq_cst);
      nt = next_table_.load(std::memory_order_seq_cst);
      uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
      if ((ctl >> detail::kResizeSeqShift) != seq) return;
      if (nt == nullptr || nt == t) {
        std::this_thread::yield();
        continue;
      }
      break;
    }
    const uint64_t limit = static_cast<uint64_t>(detail::AssistLimit());
    for (;;) {
      uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
      if ((ctl >> detail::kResizeSeqShift) != seq || (ctl & detail::kHelpersMask) >= limit) break;
      if (resize_ctl_.compare_exchange_weak(ctl, ctl + 1, std::memory_order_seq_cst)) {
        Transfer(t, nt);
        resize_ctl_.fetch_sub(1, std::memory_order_seq_cst);
        break;
      }
    }
    WaitForResize();
  }

  void WaitForResize() {
    std::unique_lock lk(resize_mu_);
    resize_cond_.wait(lk, [this] { return !InProgress(resize_ctl_.load(std::memory_order_seq_cst)); });
  }

  void Transfer(Table* old, Table* nt) {
    const int64_t m = std::min(old->len, nt->len);
    const int64_t stride = std::max<int64_t>(64, (old->len >> 3) / detail::AssistLimit());
    for (;;) {
      const int64_t end0 = resize_idx_.fetch_add(stride, std::memory_order_seq_cst) + stride;
      const int64_t start = std::max<int64_t>(end0 - stride, 0);
      if (start >= m) return;
      const int64_t end = std::min(end0, m);
      int64_t moved = 0;
      for (int64_t i = start; i < end; ++i)
        for (int64_t j = i; j < old->len; j += m) moved += TransferBucketUnsafe(&old->buckets[j], nt);
      nt->size[static_cast<uint64_t>(start) & static_cast<uint64_t>(nt->stripes - 1)].c.fetch_add(
          moved, std::memory_order_relaxed);
    }
  }

  // Moves (not copies) the entries of one source chain into the new table.
  // Destination buckets are filled by exactly one task, so no lock is taken
  // there: a grow sends source i only to i and i + old length, a shrink sends
  // sources i and i + new length only to i, and both keep the seed.
  static int64_t TransferBucketUnsafe(Bucket* root, Table* nt) {
    int64_t moved = 0;
    root->mu.lock();
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& s : b->entries) {
        Entry* e = s.load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        const uint64_t h = detail::HashKey(nt->seed, e->key);
        AppendToBucket(detail::H2(h), e, &nt->buckets[detail::H1(h) & static_cast<uint64_t>(nt->len - 1)]);
        ++moved;
      }
    }
    root->mu.unlock();
    return moved;
  }

  // Plain stores: the new table is published later by the store of table_.
  static void AppendToBucket(uint8_t h2, Entry* e, Bucket* root) {
    for (Bucket* b = root;; b = b->next.load(std::memory_order_relaxed)) {
      for (int i = 0; i < detail::kEntriesPerBucket; ++i) {
        if (b->entries[i].load(std::memory_order_relaxed) == nullptr) {
          b->tag_word.store(detail::SetByte(b->tag_word.load(std::memory_order_relaxed), h2, i),
                            std::memory_order_relaxed);
          b->entries[i].store(e, std::memory_order_relaxed);
          return;
        }
      }
      if (b->next.load(std::memory_order_relaxed) == nullptr) {
        b->next.store(NewBucket(h2, e), std::memory_order_relaxed);
        return;
      }
    }
  }

  std::once_flag init_once_;
  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<int64_t> resize_idx_{0};
  int64_t min_table_len_ = 0;
  bool grow_only_ = false;
};

}  // namespace zarvo::xsync
