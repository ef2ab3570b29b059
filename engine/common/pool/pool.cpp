#include "engine/common/pool/pool.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZARVO_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARVO_POOL_ASAN 1
#endif
#endif
#ifdef ZARVO_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zarvo::pool {

namespace {

[[noreturn]] void Fault(const char* text) {
  std::fprintf(stderr, "panic: %s\n", text);
  std::abort();
}

// A block on a free list holds only its link in its first bytes.
struct Node {
  Node* next;
};

constexpr size_t ClassSize(int c) { return kMinBlock << c; }

uint8_t* AllocBlock(size_t n) { return static_cast<uint8_t*>(::operator new(n)); }

// Under ASan a block on a free list is poisoned past its link, so a use after
// Put is reported like a use after free.
void Shelve(void* p, size_t cap) {
#ifdef ZARVO_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(p) + sizeof(Node), cap - sizeof(Node));
#else
  (void)p;
  (void)cap;
#endif
}

void Unshelve(void* p, size_t cap) {
#ifdef ZARVO_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, cap);
#else
  (void)p;
  (void)cap;
#endif
}

void FreeBlock(void* p, size_t cap) {
  if (!p) return;
  Unshelve(p, cap);
  ::operator delete(p);
}

// How many idle blocks a class keeps: at most 4 MiB worth (and at least 64).
constexpr size_t DepotLimit(int c) {
  size_t n = (size_t{4} << 20) / ClassSize(c);
  return n < 64 ? 64 : n;
}

// Per-thread cache size of a class: about 256 KiB worth, 4 to 128 blocks.
constexpr uint32_t CacheLimit(int c) {
  size_t n = (size_t{256} << 10) / ClassSize(c);
  return static_cast<uint32_t>(n < 4 ? 4 : n > 128 ? 128 : n);
}

// A shared free list of one class. Reached only when a thread cache runs
// empty or full (then in batches), or directly by allocators without caches.
struct Depot {
  std::mutex mu;
  Node* head = nullptr;
  size_t count = 0;

  // Takes up to n blocks as a chain; returns how many.
  size_t PopChain(size_t n, Node*& chain) {
    std::lock_guard lk(mu);
    Node* first = head;
    Node* last = nullptr;
    size_t got = 0;
    for (Node* it = head; it && got < n; it = it->next) {
      last = it;
      ++got;
    }
    if (!got) return 0;
    head = last->next;
    last->next = nullptr;
    count -= got;
    chain = first;
    return got;
  }

  // Adds a chain of n blocks; blocks over the limit are freed.
  void PushChain(Node* first, size_t n, int c) {
    size_t limit = DepotLimit(c);
    Node* excess = nullptr;
    {
      std::lock_guard lk(mu);
      size_t room = count >= limit ? 0 : limit - count;
      if (room >= n) {
        Node* last = first;
        while (last->next) last = last->next;
        last->next = head;
        head = first;
        count += n;
      } else {
        for (size_t i = 0; i < room; ++i) {
          Node* next = first->next;
          first->next = head;
          head = first;
          first = next;
        }
        count += room;
        excess = first;
      }
    }
    while (excess) {
      Node* next = excess->next;
      FreeBlock(excess, ClassSize(c));
      excess = next;
    }
  }
};

class PoolAllocator;
PoolAllocator& Global();

// The per-thread front of the process-wide allocator. Trivially destructible
// so that it stays readable while the thread's other thread_locals are torn
// down; CacheFlusher hands its blocks back to the depots at thread exit.
struct ThreadCache {
  Node* head[kClasses];
  uint32_t count[kClasses];
  bool registered;
  bool dead;
};
thread_local constinit ThreadCache t_cache{};

struct CacheFlusher {
  ~CacheFlusher();
};
thread_local CacheFlusher t_flusher;

class PoolAllocator final : public Allocator {
 public:
  explicit PoolAllocator(bool cached) : cached_(cached) {}

  ~PoolAllocator() override {
    for (int c = 0; c < kClasses; ++c) {
      Node* n = depots_[c].head;
      while (n) {
        Node* next = n->next;
        FreeBlock(n, ClassSize(c));
        n = next;
      }
    }
  }

  Slice Get(size_t size) override {
    if (size > static_cast<size_t>(PTRDIFF_MAX)) Fault("alloc.Get: len out of range");
    if (size == 0) return {};
    if (size > kMaxBlock) return NewSlice(size, size);
    int c = ClassOf(size);
    size_t cap = ClassSize(c);
    uint8_t* p = cached_ ? TakeCached(c) : TakeShared(c);
    if (!p) {
      p = AllocBlock(cap);
    } else {
      Unshelve(p, cap);
    }
    return {p, size, cap};
  }

  Result<void> Put(Slice s) override {
    size_t cap = s.cap;
    if (cap == 0 || cap > kMaxBlock) {
      FreeBlock(s.data, cap);
      return {};
    }
    if (!std::has_single_bit(cap)) {
      FreeBlock(s.data, cap);
      return Fail(ErrIncorrectSize());
    }
    if (cap < kMinBlock) {
      FreeBlock(s.data, cap);
      return {};
    }
    int c = std::countr_zero(cap) - 6;
    auto* n = reinterpret_cast<Node*>(s.data);
    n->next = nullptr;
    Shelve(n, cap);
    if (cached_) {
      GiveCached(c, n);
    } else {
      depots_[c].PushChain(n, 1, c);
    }
    return {};
  }

  void FlushThread(ThreadCache& tc) {
    for (int c = 0; c < kClasses; ++c) {
      if (tc.head[c]) depots_[c].PushChain(tc.head[c], tc.count[c], c);
      tc.head[c] = nullptr;
      tc.count[c] = 0;
    }
  }

 private:
  static bool CacheUsable(ThreadCache& tc) {
    if (tc.dead) return false;
    if (!tc.registered) {
      tc.registered = true;
      // First use on this thread: construct the flusher so its destructor
      // runs at thread exit.
      [[maybe_unused]] CacheFlusher* f = &t_flusher;
    }
    return true;
  }

  uint8_t* TakeShared(int c) {
    Node* chain = nullptr;
    if (!depots_[c].PopChain(1, chain)) return nullptr;
    return reinterpret_cast<uint8_t*>(chain);
  }

  uint8_t* TakeCached(int c) {
    ThreadCache& tc = t_cache;
    if (!CacheUsable(tc)) return TakeShared(c);
    if (Node* n = tc.head[c]) {
      tc.head[c] = n->next;
      --tc.count[c];
      return reinterpret_cast<uint8_t*>(n);
    }
    Node* chain = nullptr;
    size_t got = depots_[c].PopChain(CacheLimit(c) / 2, chain);
    if (!got) return nullptr;
    tc.head[c] = chain->next;
    tc.count[c] = static_cast<uint32_t>(got - 1);
    return reinterpret_cast<uint8_t*>(chain);
  }

  void GiveCached(int c, Node* n) {
    ThreadCache& tc = t_cache;
    if (!CacheUsable(tc)) {
      depots_[c].PushChain(n, 1, c);
      return;
    }
    uint32_t limit = CacheLimit(c);
    if (tc.count[c] >= limit) {
      // Hand half of the cache to the depot in one locked step.
      uint32_t keep = limit / 2;
      Node* it = tc.head[c];
      for (uint32_t i = 1; i < keep; ++i) it = it->next;
      Node* moved = it->next;
      it->next = nullptr;
      depots_[c].PushChain(moved, tc.count[c] - keep, c);
      tc.count[c] = keep;
    }
    n->next = tc.head[c];
    tc.head[c] = n;
    ++tc.count[c];
  }

  bool cached_;
  Depot depots_[kClasses];
};

PoolAllocator& Global() {
  // Never destroyed: threads may still return blocks during exit.
  static PoolAllocator* a = new PoolAllocator(true);
  return *a;
}

CacheFlusher::~CacheFlusher() {
  ThreadCache& tc = t_cache;
  tc.dead = true;
  Global().FlushThread(tc);
}

// Growable buffers: a small per-thread stack in front of a shared one.
constexpr size_t kLocalBuffers = 16;
constexpr size_t kSharedBuffers = 1024;

struct BufferCache {
  ByteBuffer* items[kLocalBuffers];
  size_t count;
  bool registered;
  bool dead;
};
thread_local constinit BufferCache t_buffers{};

struct BufferShared {
  std::mutex mu;
  std::vector<ByteBuffer*> items;
};
BufferShared& SharedBuffers() {
  static BufferShared* s = new BufferShared;
  return *s;
}

void PushShared(ByteBuffer* b) {
  auto& s = SharedBuffers();
  {
    std::lock_guard lk(s.mu);
    if (s.items.size() < kSharedBuffers) {
      s.items.push_back(b);
      return;
    }
  }
  delete b;
}

struct BufferFlusher {
  ~BufferFlusher() {
    BufferCache& bc = t_buffers;
    bc.dead = true;
    for (size_t i = 0; i < bc.count; ++i) PushShared(bc.items[i]);
    bc.count = 0;
  }
};
thread_local BufferFlusher t_buffer_flusher;

bool BufferCacheUsable(BufferCache& bc) {
  if (bc.dead) return false;
  if (!bc.registered) {
    bc.registered = true;
    [[maybe_unused]] BufferFlusher* f = &t_buffer_flusher;
  }
  return true;
}

}  // namespace

int ClassOf(size_t size) noexcept {
  if (size <= kMinBlock) return 0;
  int m = std::bit_width(size) - 1;
  return m - 6 + (std::has_single_bit(size) ? 0 : 1);
}

const Error& ErrIncorrectSize() {
  static const Error e("allocator Put() incorrect buffer size");
  return e;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<PoolAllocator>(false); }

Allocator& Default() { return Global(); }
Slice Get(size_t size) { return Global().Get(size); }
Result<void> Put(Slice s) { return Global().Put(s); }

Slice NewSlice(size_t len, size_t cap) {
  if (len > cap) cap = len;
  return {AllocBlock(cap), len, cap};
}

// ByteBuffer

void ByteBuffer::Compact() {
  // Drop consumed bytes once they are the larger part, so a buffer that is
  // written and read in turn does not grow without end.
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
}

void ByteBuffer::Grow(size_t n) {
  last_read_ = false;
  if (buf_.capacity() - buf_.size() >= n) return;
  Compact();
  if (buf_.capacity() - buf_.size() < n) buf_.reserve(std::max(buf_.size() + n, buf_.capacity() * 2));
}

void ByteBuffer::Write(std::span<const uint8_t> p) {
  Grow(p.size());
  buf_.insert(buf_.end(), p.begin(), p.end());
}

void ByteBuffer::WriteString(std::string_view s) {
  Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

void ByteBuffer::WriteByte(uint8_t b) {
  Grow(1);
  buf_.push_back(b);
}

std::span<uint8_t> ByteBuffer::Extend(size_t n) {
  Grow(n);
  size_t at = buf_.size();
  buf_.resize(at + n);
  return {buf_.data() + at, n};
}

size_t ByteBuffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  last_read_ = n > 0;
  return n;
}

std::span<const uint8_t> ByteBuffer::Next(size_t n) {
  n = std::min(n, Len());
  std::span<const uint8_t> out{buf_.data() + off_, n};
  off_ += n;
  last_read_ = n > 0;
  return out;
}

std::optional<uint8_t> ByteBuffer::ReadByte() {
  if (Len() == 0) {
    last_read_ = false;
    return std::nullopt;
  }
  last_read_ = true;
  return buf_[off_++];
}

bool ByteBuffer::UnreadByte() {
  if (!last_read_ || off_ == 0) return false;
  last_read_ = false;
  --off_;
  return true;
}

void ByteBuffer::Truncate(size_t n) {
  last_read_ = false;
  if (n == 0) {
    Reset();
    return;
  }
  if (n < Len()) buf_.resize(off_ + n);
}

void BufferReturn::operator()(ByteBuffer* b) const noexcept {
  if (!b) return;
  b->Reset();
  BufferCache& bc = t_buffers;
  if (BufferCacheUsable(bc) && bc.count < kLocalBuffers) {
    bc.items[bc.count++] = b;
    return;
  }
  PushShared(b);
}

BufferPtr GetBuffer() {
  BufferCache& bc = t_buffers;
  if (BufferCacheUsable(bc) && bc.count > 0) return BufferPtr(bc.items[--bc.count]);
  auto& s = SharedBuffers();
  {
    std::lock_guard lk(s.mu);
    if (!s.items.empty()) {
      ByteBuffer* b = s.items.back();
      s.items.pop_back();
      return BufferPtr(b);
    }
  }
  return BufferPtr(new ByteBuffer);
}

void PutBuffer(BufferPtr b) { b.reset(); }

}  // namespace zarvo::pool
