#include "engine/common/xsync/epoch.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zarvo::xsync {
namespace epoch_detail {
namespace {

constexpr size_t kCollectEvery = 64;

struct Retired {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

// Process-wide state. Never destroyed: threads may still retire nodes while
// static objects are being torn down at exit.
struct Domain {
  std::atomic<ThreadRecord*> head{nullptr};
  std::mutex orphan_mu;
  std::deque<Retired> orphans;  // left by exited threads, in epoch order per thread
};

Domain& D() {
  static Domain* d = new Domain;
  return *d;
}

ThreadRecord* AcquireRecord() {
  Domain& d = D();
  for (ThreadRecord* r = d.head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool free = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel))
      return r;
  }
  auto* r = new ThreadRecord;
  r->in_use.store(true, std::memory_order_relaxed);
  ThreadRecord* head = d.head.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!d.head.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

// Advances the global epoch when every thread inside a critical section has
// announced the current one.
void TryAdvance() {
  Domain& d = D();
  uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  for (ThreadRecord* r = d.head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    uint64_t s = r->state.load(std::memory_order_seq_cst);
    if ((s & 1) != 0 && (s >> 1) != e) return;
  }
  g_epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
}

bool Due(const Retired& r, uint64_t global) { return r.epoch + 2 <= global; }

struct Holder {
  ThreadState ts;
  std::deque<Retired> limbo;  // in epoch order
  size_t since_collect = 0;
};

thread_local Holder* tl_holder = nullptr;

void RunDeleters(std::vector<Retired>& due) {
  // Deleters run outside any bookkeeping: a value's destructor may itself
  // retire nodes.
  for (Retired& r : due) r.deleter(r.p);
  due.clear();
}

void Collect(Holder& h) {
  TryAdvance();
  Domain& d = D();
  uint64_t g = g_epoch.load(std::memory_order_seq_cst);
  std::vector<Retired> due;
  while (!h.limbo.empty() && Due(h.limbo.front(), g)) {
    due.push_back(h.limbo.front());
    h.limbo.pop_front();
  }
  {
    std::unique_lock lk(d.orphan_mu, std::try_to_lock);
    if (lk.owns_lock() && !d.orphans.empty()) {
      std::deque<Retired> keep;
      for (Retired& r : d.orphans) {
        if (Due(r, g))
          due.push_back(r);
        else
          keep.push_back(r);
      }
      d.orphans.swap(keep);
    }
  }
  RunDeleters(due);
}

struct Cleanup {
  ~Cleanup() {
    Holder* h = tl_holder;
    if (h == nullptr) return;
    if (h->ts.depth == 0) Collect(*h);
    if (!h->limbo.empty()) {
      Domain& d = D();
      std::lock_guard lk(d.orphan_mu);
      for (Retired& r : h->limbo) d.orphans.push_back(r);
    }
    h->ts.rec->state.store(0, std::memory_order_release);
    h->ts.rec->in_use.store(false, std::memory_order_release);
    tl_holder = nullptr;
    tl_state = nullptr;
    delete h;
  }
};
thread_local Cleanup tl_cleanup;

Holder& LocalHolder() {
  Holder* h = tl_holder;
  if (h == nullptr) {
    h = new Holder;
    h->ts.rec = AcquireRecord();
    tl_holder = h;
    tl_state = &h->ts;
    (void)&tl_cleanup;  // registers the thread-exit hand-over
  }
  return *h;
}

}  // namespace

ThreadState& Register() { return LocalHolder().ts; }

}  // namespace epoch_detail

void Retire(void* p, void (*deleter)(void*)) {
  using namespace epoch_detail;
  Holder& h = LocalHolder();
  h.limbo.push_back(Retired{p, deleter, g_epoch.load(std::memory_order_seq_cst)});
  if (++h.since_collect >= kCollectEvery) {
    h.since_collect = 0;
    Collect(h);
  }
}

size_t CollectForTest() {
  using namespace epoch_detail;
  Holder& h = LocalHolder();
  Collect(h);
  Domain& d = D();
  std::lock_guard lk(d.orphan_mu);
  return h.limbo.size() + d.orphans.size();
}

}  // namespace zarvo::xsync
