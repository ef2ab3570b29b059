// A double-ended queue on a power-of-two ring that grows when full and
// shrinks when mostly empty. Not synchronised: a shared deque is used under
// its user's lock.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace zarvo::deque {

namespace detail {
[[noreturn]] inline void Fault(const std::string& text) {
  std::fprintf(stderr, "panic: %s\n", text.c_str());
  std::abort();
}
}  // namespace detail

inline constexpr size_t kMinCapacity = 8;

template <class T>
class Deque {
 public:
  // The capacity the ring starts with and never shrinks below; rounded up
  // to a power of two (0 means the default, 8).
  void SetBaseCap(size_t cap) {
    size_t c = 1;
    while (c < cap) c <<= 1;
    min_cap_ = cap == 0 ? 0 : c;
  }

  void PushBack(T item) {
    Grow();
    buf_[tail_] = std::move(item);
    tail_ = Next(tail_);
    ++count_;
  }

  // Programming faults on an empty deque.
  T PopFront() {
    if (count_ == 0) detail::Fault("deque: PopFront() called on empty queue");
    T v = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    Shrink();
    return v;
  }

  T PopBack() {
    if (count_ == 0) detail::Fault("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T v = std::exchange(buf_[tail_], T{});
    --count_;
    Shrink();
    return v;
  }

  // Exchanges the items at positions i and j (0 is the oldest).
  void Swap(size_t i, size_t j) {
    Check(i);
    Check(j);
    if (i == j) return;
    std::swap(buf_[(head_ + i) & (buf_.size() - 1)], buf_[(head_ + j) & (buf_.size() - 1)]);
  }

  // The item at position i (0 is the oldest).
  T& At(size_t i) {
    Check(i);
    return buf_[(head_ + i) & (buf_.size() - 1)];
  }

  // Removes every item and keeps the storage.
  void Clear() {
    if (count_ == 0) return;
    for (size_t k = 0, p = head_; k < count_; ++k, p = Next(p)) buf_[p] = T{};
    head_ = tail_ = count_ = 0;
  }

  size_t Len() const noexcept { return count_; }
  size_t Cap() const noexcept { return buf_.size(); }
  size_t MinCap() const noexcept { return min_cap_; }

 private:
  size_t Next(size_t i) const { return (i + 1) & (buf_.size() - 1); }
  size_t Prev(size_t i) const { return (i - 1) & (buf_.size() - 1); }

  void Check(size_t i) const {
    if (i >= count_) detail::Fault(fmt::format("deque: index out of range {} with length {}", i, count_));
  }

  void Resize(size_t cap) {
    std::vector<T> nb(cap);
    for (size_t k = 0, p = head_; k < count_; ++k, p = Next(p)) nb[k] = std::move(buf_[p]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & (cap - 1);
  }

  void Grow() {
    if (count_ != buf_.size()) return;
    if (buf_.empty()) {
      if (min_cap_ == 0) min_cap_ = kMinCapacity;
      buf_.resize(min_cap_);
      return;
    }
    Resize(buf_.size() * 2);
  }

  void Shrink() {
    if (buf_.size() > min_cap_ && count_ * 4 == buf_.size()) Resize(count_ * 2);
  }

  std::vector<T> buf_;
  size_t head_ = 0, tail_ = 0, count_ = 0;
  size_t min_cap_ = 0;
};

}  // namespace zarvo::deque
