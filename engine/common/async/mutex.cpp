#include "engine/common/async/mutex.h"

#include <list>
#include <optional>
#include <semaphore>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvo::async {

namespace detail {

// One party waiting for the lock. It leaves the queue exactly once, under
// the queue's lock: granted (the lock is then already its own) or
// cancelled. Resume runs afterwards, outside that lock.
struct LockWaiter {
  virtual ~LockWaiter() = default;
  virtual void Resume(std::shared_ptr<LockWaiter> self, bool granted) = 0;

  bool shared = false;
  bool queued = false;
  std::list<std::shared_ptr<LockWaiter>>::iterator pos;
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
      out.push_back(std::move(w));
    }
  }

  static void ResumeAll(Ready& ready) {
    for (auto& w : ready) w->Resume(w, true);
  }

  bool TryTake(bool shared) {
    std::lock_guard lk(mu);
    return TakeLocked(shared);
  }

  // Queues w unless the lock can be taken at once (then true).
  bool Enqueue(const std::shared_ptr<LockWaiter>& w) {
    std::lock_guard lk(mu);
    if (TakeLocked(w->shared)) return true;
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
  void Cancel(const std::shared_ptr<LockWaiter>& w) {
    Ready ready;
    {
      std::lock_guard lk(mu);
      if (!w->queued) return;
      waiters.erase(w->pos);
      w->queued = false;
      GrantLocked(ready);
    }
    w->Resume(w, false);
    ResumeAll(ready);
  }
};

namespace {

namespace asio = boost::asio;

template <class Handler>
struct CoroWaiter final : LockWaiter {
  std::optional<Handler> handler;
  asio::cancellation_slot slot;

  void Resume(std::shared_ptr<LockWaiter> self, bool granted) override {
    Handler h = std::move(*handler);
    handler.reset();
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [self = std::move(self), h = std::move(h), granted]() mutable {
      auto* me = static_cast<CoroWaiter*>(self.get());
      if (me->slot.is_connected()) me->slot.clear();
      std::move(h)(granted);
    });
  }
};

struct ThreadWaiter final : LockWaiter {
  std::binary_semaphore sem{0};
  void Resume(std::shared_ptr<LockWaiter>, bool) override { sem.release(); }
};

// Plain pointers only: nothing with a destructor rides in the awaited
// expression (GCC 12).
struct Init {
  LockQueue* q;
  bool shared;

  template <class Handler>
  void operator()(Handler handler) const {
    auto w = std::make_shared<CoroWaiter<Handler>>();
    w->shared = shared;
    w->slot = asio::get_associated_cancellation_slot(handler);
    w->handler.emplace(std::move(handler));
    std::shared_ptr<LockWaiter> base = w;
    if (q->Enqueue(base)) {
      base->Resume(base, true);
      return;
    }
    if (w->slot.is_connected()) {
      LockQueue* queue = q;
      std::weak_ptr<LockWaiter> weak = base;
      w->slot.assign([queue, weak](asio::cancellation_type) {
        if (auto o = weak.lock()) queue->Cancel(o);
      });
    }
  }
};

Task<bool> Acquire(LockQueue* q, bool shared) {
  // Uncontended: no hand-over through the executor.
  if (q->TryTake(shared)) co_return true;
  Init init{q, shared};
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(init, asio::use_awaitable);
  co_return co_await std::move(wait);
}

void AcquireBlocking(LockQueue* q, bool shared) {
  auto w = std::make_shared<ThreadWaiter>();
  w->shared = shared;
  if (q->Enqueue(w)) return;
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
