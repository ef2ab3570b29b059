// A blocking queue between threads with Go channel semantics: a fixed
// capacity (0: every send waits until a receiver has taken its value), FIFO
// order, and a close that lets receivers drain what is queued and then see
// the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zarvo::observable {

namespace detail {
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins for a short while until ready() holds. A hand-over between two busy
// threads then costs no sleep and wake-up; an idle side still goes to sleep.
template <class F>
bool SpinUntil(F&& ready) {
  constexpr auto kBudget = std::chrono::microseconds(20);
  const auto until = std::chrono::steady_clock::now() + kBudget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}
}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the channel is full; with capacity 0 until a receiver has
  // taken the value. False (and the value dropped) when the channel is or
  // gets closed first.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    if (cap_ == 0) {
      if (closed_) return false;
      const uint64_t ticket = sent_++;
      items_.push_back(std::move(v));
      avail_.store(items_.size(), std::memory_order_release);
      recv_cv_.notify_one();
      lk.unlock();
      detail::SpinUntil([&] {
        return taken_seen_.load(std::memory_order_acquire) > ticket ||
               closed_seen_.load(std::memory_order_acquire);
      });
      lk.lock();
      send_cv_.wait(lk, [&] { return taken_ > ticket || closed_; });
      return taken_ > ticket;
    }
    ++waiting_;
    send_cv_.wait(lk, [&] { return items_.size() < cap_ || closed_; });
    --waiting_;
    if (closed_) return false;
    items_.push_back(std::move(v));
    avail_.store(items_.size(), std::memory_order_release);
    // Woken after the unlock: a receiver woken under the lock would only
    // block on it again (two more system calls per value).
    lk.unlock();
    recv_cv_.notify_one();
    return true;
  }

  // Sends only when that does not block (a receiver-free rendezvous channel
  // never accepts).
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || cap_ == 0 || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      avail_.store(items_.size(), std::memory_order_release);
    }
    recv_cv_.notify_one();
    return true;
  }

  // The next value; nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    // Only a rendezvous sender waits on this receiver; a buffered one has
    // returned already, so spinning would just burn the receiver's CPU.
    if (cap_ == 0)
      detail::SpinUntil([&] {
        return avail_.load(std::memory_order_acquire) != 0 || closed_seen_.load(std::memory_order_acquire);
      });
    std::unique_lock lk(mu_);
    recv_cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // The next value, or nothing when none comes within d (or the channel is
  // closed and drained; Closed() tells the two apart).
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    recv_cv_.wait_for(lk, d, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // Idempotent. Queued values stay receivable; blocked senders give up.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    closed_seen_.store(true, std::memory_order_release);
    // A rendezvous value nobody took is not delivered.
    if (cap_ == 0) items_.clear();
    avail_.store(items_.size(), std::memory_order_release);
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Values queued (for capacity 0: senders waiting for a receiver).
  size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Cap() const { return cap_; }
  // Senders blocked in Send.
  size_t WaitingSenders() const {
    std::lock_guard lk(mu_);
    return cap_ == 0 ? items_.size() : waiting_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    avail_.store(items_.size(), std::memory_order_release);
    if (cap_ == 0) {
      ++taken_;
      taken_seen_.store(taken_, std::memory_order_release);
      send_cv_.notify_all();
    } else {
      send_cv_.notify_one();
    }
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<T> items_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
  // Copies of the state above for the spinning waits, which read them
  // without the lock (written under it).
  std::atomic<size_t> avail_{0};
  std::atomic<uint64_t> taken_seen_{0};
  std::atomic<bool> closed_seen_{false};
};

}  // namespace zarvo::observable
