// A first-in, first-out list guarded by a read-write lock, safe to share
// between tasks. No size limit of its own: its user trims it.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zarvo::queue {

template <class T>
class Queue {
 public:
  // `hint` is room to expect, not a limit.
  explicit Queue(size_t hint = 0) { (void)hint; }

  void Put(std::initializer_list<T> items) {
    if (items.size() == 0) return;
    std::unique_lock lk(mu_);
    items_.insert(items_.end(), items.begin(), items.end());
  }
  void Put(T item) {
    std::unique_lock lk(mu_);
    items_.push_back(std::move(item));
  }

  // Removes and gives the oldest item; T{} when empty.
  T Pop() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The newest item; T{} when empty.
  T Last() const {
    std::shared_lock lk(mu_);
    return items_.empty() ? T{} : items_.back();
  }

  // A copy of all items, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(mu_);
    return {items_.begin(), items_.end()};
  }

  int64_t Len() const {
    std::shared_lock lk(mu_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<T> items_;
};

template <class T>
Queue<T> New(size_t hint) {
  return Queue<T>(hint);
}

}  // namespace zarvo::queue
