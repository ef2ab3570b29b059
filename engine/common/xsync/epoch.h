// Epoch-based memory reclamation for the lock-free readers of Map.
//
// A reader announces the global epoch in its thread's record while it is
// inside a critical section (EpochGuard) and touches shared nodes only there.
// A writer that unlinks a node hands it to Retire(), which tags it with the
// global epoch current after the unlink. The global epoch advances only when
// every thread inside a critical section has announced the current one, so a
// node retired at epoch e is unreachable to every reader once the epoch has
// reached e + 2, and is freed then.
//
// Readers never lock and never wait: entering is one atomic exchange on the
// thread's own cache line, leaving one store. Reclamation is amortised: a
// thread tries to advance the epoch and frees what is due every
// kCollectEvery retirements, and when it exits (its leftovers go to a shared
// list that the next collection frees). Critical sections nest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zarvo::xsync {

namespace epoch_detail {

struct alignas(64) ThreadRecord {
  // (announced epoch << 1) | 1 while inside a critical section, 0 outside.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> in_use{false};
  ThreadRecord* next = nullptr;  // registry link, written once before publish
};

struct ThreadState {
  ThreadRecord* rec = nullptr;
  uint32_t depth = 0;
};

// Constant-initialised so that the reader's path needs no TLS wrapper call
// and no guard for a function-local static.
alignas(64) inline std::atomic<uint64_t> g_epoch{1};
inline thread_local ThreadState* tl_state = nullptr;

ThreadState& Register();  // first use on a thread

inline ThreadState& Local() {
  ThreadState* s = tl_state;
  return s != nullptr ? *s : Register();
}

inline void Enter(ThreadState& ts) {
  // Announce, then confirm the epoch did not move meanwhile, so that the
  // announcement never lags behind an epoch this thread has already seen.
  uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  for (;;) {
    ts.rec->state.exchange((e << 1) | 1, std::memory_order_seq_cst);
    uint64_t now = g_epoch.load(std::memory_order_seq_cst);
    if (now == e) return;
    e = now;
  }
}

}  // namespace epoch_detail

// A critical section: shared nodes loaded inside it stay valid until it ends.
class EpochGuard {
 public:
  EpochGuard() : ts_(epoch_detail::Local()) {
    if (ts_.depth++ == 0) epoch_detail::Enter(ts_);
  }
  ~EpochGuard() {
    if (--ts_.depth == 0) ts_.rec->state.store(0, std::memory_order_release);
  }
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;

 private:
  epoch_detail::ThreadState& ts_;
};

// Frees `p` with `deleter` once no reader can still hold it. Call after the
// node has been unlinked from every shared structure.
void Retire(void* p, void (*deleter)(void*));

template <class T>
void Retire(T* p) {
  Retire(static_cast<void*>(p), [](void* q) { delete static_cast<T*>(q); });
}

// Tries to advance the epoch and frees this thread's due nodes; returns how
// many are still waiting (this thread's and the shared leftovers). For tests.
size_t CollectForTest();

}  // namespace zarvo::xsync
