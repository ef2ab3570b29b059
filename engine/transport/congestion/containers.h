// Containers of the BBR senders: a windowed best-of-three filter, a ring
// that doubles when full, and a queue indexed by packet number over it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace zarvo::congestion {

// A programming error inside a controller: the process stops.
[[noreturn]] inline void Bug(const char* what) {
  std::fprintf(stderr, "congestion BUG: %s\n", what);
  std::abort();
}

// The transport only ever raises the datagram size; a smaller one means
// the contract was broken.
[[noreturn]] inline void DatagramSizeDecreased(int64_t from, int64_t to) {
  std::fprintf(stderr, "congestion BUG: decreased max datagram size from %lld to %lld\n",
               static_cast<long long>(from), static_cast<long long>(to));
  std::abort();
}

// The best, second and third best samples over a window of rounds
// (Kathleen Nichols' algorithm). better(a, b): a is at least as good as b.
// empty_while_round_zero: the filter counts as empty while its best
// sample's round is 0, instead of while the best is the zero value.
template <typename T, typename Better>
class WindowedFilter {
 public:
  WindowedFilter(uint64_t window, bool empty_while_round_zero = false)
      : window_(window), round_zero_empty_(empty_while_round_zero) {}

  void Update(const T& sample, uint64_t round) {
    Better better;
    const bool empty = round_zero_empty_ ? est_[0].round == 0 : est_[0].sample == T{};
    if (empty || better(sample, est_[0].sample) || round - est_[2].round > window_) {
      Reset(sample, round);
      return;
    }
    if (better(sample, est_[1].sample)) {
      est_[1] = est_[2] = {sample, round};
    } else if (better(sample, est_[2].sample)) {
      est_[2] = {sample, round};
    }
    if (round - est_[0].round > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {sample, round};
      if (round - est_[0].round > window_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    if (est_[1].sample == est_[0].sample && round - est_[1].round > window_ / 4) {
      est_[1] = est_[2] = {sample, round};
      return;
    }
    if (est_[2].sample == est_[1].sample && round - est_[2].round > window_ / 2) est_[2] = {sample, round};
  }

  void Reset(const T& sample, uint64_t round) { est_[0] = est_[1] = est_[2] = {sample, round}; }
  const T& Best() const { return est_[0].sample; }
  const T& Second() const { return est_[1].sample; }
  const T& Third() const { return est_[2].sample; }

 private:
  struct Estimate {
    T sample{};
    uint64_t round = 0;
  };
  uint64_t window_;
  bool round_zero_empty_;
  Estimate est_[3];
};

// A ring of T: push-back doubles the capacity when full (0 -> 1), order
// kept. Reading an empty ring, or past its end, is a programming error.
template <typename T>
class Ring {
 public:
  // The capacity is kept a power of two, so a position is a mask away.
  explicit Ring(size_t capacity = 0) : slots_(std::bit_ceil(capacity)) {}

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  void PushBack(T v) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(v);
    ++size_;
  }
  void PopFront() {
    if (size_ == 0) Bug("pop from an empty ring");
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  T& Front() { return At(0); }
  T& Back() { return At(size_ - 1); }
  T& At(size_t i) {
    if (i >= size_) Bug("ring read out of range");
    return slots_[(head_ + i) & (slots_.size() - 1)];
  }
  void Clear() { head_ = size_ = 0; }

 private:
  void Grow() {
    std::vector<T> bigger(slots_.empty() ? 1 : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Entries by increasing packet number, each present or absent.
template <typename T>
class PacketNumberQueue {
 public:
  // A gap longer than this starts the queue afresh: the transport skips a
  // number now and then, never thousands, and a gap of absent entries
  // would cost memory for nothing.
  static constexpr int64_t kMaxGap = 4096;

  explicit PacketNumberQueue(size_t capacity) : ring_(capacity) {}

  bool Empty() const { return first_ < 0; }
  int64_t LastPacket() const { return Empty() ? -1 : first_ + static_cast<int64_t>(ring_.Size()) - 1; }
  size_t Present() const { return present_; }

  // False for -1 and for numbers not above the last one queued.
  bool Emplace(int64_t pn, T v) {
    if (pn < 0) return false;
    if (!Empty()) {
      if (pn <= LastPacket()) return false;
      if (pn - LastPacket() > kMaxGap) Clear();
    }
    if (Empty()) first_ = pn;
    while (LastPacket() + 1 < pn) ring_.PushBack(Entry{});
    ring_.PushBack(Entry{true, std::move(v)});
    ++present_;
    return true;
  }

  T* Get(int64_t pn) {
    if (Empty() || pn < first_ || pn > LastPacket()) return nullptr;
    Entry& e = ring_.At(static_cast<size_t>(pn - first_));
    return e.present ? &e.value : nullptr;
  }

  // Drops every entry below pn, then leading absent ones.
  void RemoveUpTo(int64_t pn) {
    while (!Empty() && !ring_.Empty() && first_ < pn) PopFront();
    while (!ring_.Empty() && !ring_.Front().present) PopFront();
    if (ring_.Empty()) first_ = -1;
  }

  void Clear() {
    ring_.Clear();
    first_ = -1;
    present_ = 0;
  }

 private:
  struct Entry {
    bool present = false;
    T value{};
  };
  void PopFront() {
    if (ring_.Front().present) --present_;
    ring_.PopFront();
    ++first_;
  }

  Ring<Entry> ring_;
  int64_t first_ = -1;
  size_t present_ = 0;
};

}  // namespace zarvo::congestion
