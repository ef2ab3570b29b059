#include "engine/common/async/mutex.h"

#include <list>
#include <optional>
#include <semaphore>
#include <utility>
#include <vector>

#include "engine/common/async/wait.h"

namespace zarvo::async {

namespace detail {

// One party waiting for the lock. It leaves the queue exactly once, under
// the queue's lock: granted (the lock is then already its own) or removed
// because its wait was cancelled. It is woken outside that lock.
struct LockWaiter {
  bool shared = false;
  bool queued = false;
  bool granted = false;
  std::list<std::shared_ptr<LockWaiter>>::iterator pos;
  Wake wake;                     // a coroutine's wait
  std::binary_semaphore sem{0};  // a thread's wait

  void Resume() {
    if (wake) {
      wake();
    } else {
      sem.release();
    }
  }
};

using Ready = std::vector<std::shared_ptr<LockWaiter>>;

struct LockQueue {
  std::mutex mu;
  size_t readers = 0;
  bool writer = false;
  std::list<std::shared_ptr<LockWaiter>> waiters;

  // Takes the lock at once when nobody holds it against this use and
  // nobody waits before us. Under mu.
  bool TakeLocked(bool shared) {
    if (writer || !waiters.empty()) return false;
    if (shared) {
      ++readers;
      return true;
    }
    if (readers > 0) return false;
    writer = true;
    return true;
  }

  // Hands the lock to the waiters at the front that may have it now: one
  // writer, or every reader up to the next writer. Under mu.
  void GrantLocked(Ready& out) {
    while (!waiters.empty() && !writer) {
      auto w = waiters.front();
      if (w->shared) {
        ++readers;
      } else {
        if (readers > 0) break;
        writer = true;
      }
      waiters.pop_front();
      w->queued = false;
      w->granted = true;
      out.push_back(std::move(w));
    }
  }

  static void ResumeAll(Ready& ready) {
    for (auto& w : ready) w->Resume();
  }

  bool TryTake(bool shared) {
    std::lock_guard lk(mu);
    return TakeLocked(shared);
  }

  // Takes the lock for w at once when it can (then true), else queues w.
  bool TakeOrQueue(const std::shared_ptr<LockWaiter>& w) {
    std::lock_guard lk(mu);
    if (TakeLocked(w->shared)) {
      w->granted = true;
      return true;
    }
    w->pos = waiters.insert(waiters.end(), w);
    w->queued = true;
    return false;
  }

  void Release(bool shared) {
    Ready ready;
    {
      std::lock_guard lk(mu);
      if (shared) {
        if (readers > 0) --readers;
      } else {
        writer = false;
      }
      GrantLocked(ready);
    }
    ResumeAll(ready);
  }

  // A waiter that stopped waiting; nothing when the lock was handed to it
  // first. A writer leaving the front may let readers behind it in.
  void Remove(const std::shared_ptr<LockWaiter>& w) {
    Ready ready;
    {
      std::lock_guard lk(mu);
      if (!w->queued) return;
      waiters.erase(w->pos);
      w->queued = false;
      GrantLocked(ready);
    }
    ResumeAll(ready);
  }

  bool Granted(const LockWaiter& w) {
    std::lock_guard lk(mu);
    return w.granted;
  }
};

namespace {

Task<bool> Acquire(LockQueue* q, bool shared) {
  // Uncontended: no wait at all.
  if (q->TryTake(shared)) co_return true;
  auto w = std::make_shared<LockWaiter>();
  w->shared = shared;
  Arm arm = [q, w](Wake wake) -> Unregister {
    w->wake = std::move(wake);
    if (q->TakeOrQueue(w)) {
      w->wake();
      return {};
    }
    return [q, w] { q->Remove(w); };
  };
  co_await WaitFor(std::move(arm));
  // The registration is gone: the lock is ours exactly when it was handed
  // to us, which may also have happened as the wait was cancelled.
  co_return q->Granted(*w);
}

void AcquireBlocking(LockQueue* q, bool shared) {
  auto w = std::make_shared<LockWaiter>();
  w->shared = shared;
  if (q->TakeOrQueue(w)) return;
  w->sem.acquire();
}

void ReleaseExclusive(void* q) { static_cast<LockQueue*>(q)->Release(false); }
void ReleaseShared(void* q) { static_cast<LockQueue*>(q)->Release(true); }

}  // namespace
}  // namespace detail

LockHold& LockHold::operator=(LockHold&& o) noexcept {
  if (this != &o) {
    Release();
    lock_ = o.lock_;
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}

void LockHold::Release() {
  if (auto f = std::exchange(release_, nullptr)) f(lock_);
}

Mutex::Mutex() : q_(std::make_unique<detail::LockQueue>()) {}
Mutex::~Mutex() = default;

Task<bool> Mutex::Lock() { return detail::Acquire(q_.get(), false); }
void Mutex::LockBlocking() { detail::AcquireBlocking(q_.get(), false); }
bool Mutex::TryLock() { return q_->TryTake(false); }
void Mutex::Unlock() { q_->Release(false); }

Task<LockHold> Mutex::Hold() {
  LockHold held;
  if (co_await Lock()) held = LockHold(q_.get(), &detail::ReleaseExclusive);
  co_return held;
}

RWMutex::RWMutex() : q_(std::make_unique<detail::LockQueue>()) {}
RWMutex::~RWMutex() = default;

Task<bool> RWMutex::Lock() { return detail::Acquire(q_.get(), false); }
void RWMutex::LockBlocking() { detail::AcquireBlocking(q_.get(), false); }
bool RWMutex::TryLock() { return q_->TryTake(false); }
void RWMutex::Unlock() { q_->Release(false); }

Task<bool> RWMutex::RLock() { return detail::Acquire(q_.get(), true); }
void RWMutex::RLockBlocking() { detail::AcquireBlocking(q_.get(), true); }
bool RWMutex::TryRLock() { return q_->TryTake(true); }
void RWMutex::RUnlock() { q_->Release(true); }

Task<LockHold> RWMutex::HoldWrite() {
  LockHold held;
  if (co_await Lock()) held = LockHold(q_.get(), &detail::ReleaseExclusive);
  co_return held;
}

Task<LockHold> RWMutex::HoldRead() {
  LockHold held;
  if (co_await RLock()) held = LockHold(q_.get(), &detail::ReleaseShared);
  co_return held;
}

size_t RWMutex::Readers() const {
  std::lock_guard lk(q_->mu);
  return q_->readers;
}

}  // namespace zarvo::async
