// Locks that coroutines may hold across suspensions: a mutex and a
// reader-writer lock. A coroutine that has to wait is suspended, never the
// thread under it, and resumes on its own executor once the lock is handed
// to it; a plain thread (not an I/O thread) may wait blocking instead. The
// holder may release from any thread. Waiters are served in arrival order,
// and a writer waiting on the reader-writer lock holds back readers that
// come after it, so a steady stream of readers cannot starve it.
//
// Neither lock is re-entrant: a holder that asks again waits for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/common/async/runtime.h"

namespace zarvo::async {

namespace detail {
struct LockWaiter;
struct LockQueue;
}  // namespace detail

// Releases the lock it stands for when it goes (or on Release); empty when
// the lock was not taken (the wait was cancelled).
class [[nodiscard]] LockHold {
 public:
  LockHold() = default;
  LockHold(LockHold&& o) noexcept : lock_(o.lock_), release_(o.release_) { o.release_ = nullptr; }
  LockHold& operator=(LockHold&& o) noexcept;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { Release(); }

  explicit operator bool() const { return release_ != nullptr; }
  void Release();

 private:
  friend class Mutex;
  friend class RWMutex;
  using ReleaseFn = void (*)(void*);
  LockHold(void* lock, ReleaseFn release) : lock_(lock), release_(release) {}
  void* lock_ = nullptr;
  ReleaseFn release_ = nullptr;
};

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // True once the lock is held. False only when the awaiting operation was
  // cancelled (the losing side of a race) before the lock came; the lock is
  // then not held.
  Task<bool> Lock();
  // Blocks the calling thread until the lock is held. Never on an I/O
  // thread: a coroutine there may be the holder.
  void LockBlocking();
  bool TryLock();
  // Hands the lock to the first waiter, or frees it.
  void Unlock();

  Task<LockHold> Hold();

 private:
  std::unique_ptr<detail::LockQueue> q_;
};

class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Exclusive use, as Mutex::Lock.
  Task<bool> Lock();
  void LockBlocking();
  bool TryLock();
  void Unlock();

  // Shared use: any number of readers while no writer holds or waits.
  Task<bool> RLock();
  void RLockBlocking();
  bool TryRLock();
  void RUnlock();

  Task<LockHold> HoldWrite();
  Task<LockHold> HoldRead();

  // Readers holding the lock now; for tests.
  size_t Readers() const;

 private:
  std::unique_ptr<detail::LockQueue> q_;
};

}  // namespace zarvo::async
