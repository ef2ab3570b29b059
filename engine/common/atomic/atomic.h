// Lock-free holders for single values that many tasks read and a few write:
// Bool and Int64 (with text forms; JSON forms in atomic/json.h), Int32,
// Int32Enum, Pointer, and TypedValue, which publishes each new value as a
// fresh immutable copy and supports compare-and-swap by value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace zarvo::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v ? 1 : 0) {}
  bool Load() const noexcept { return v_.load() != 0; }
  void Store(bool v) noexcept { v_.store(v ? 1 : 0); }
  // Stores v and gives whether the old word was not 0.
  bool Swap(bool v) noexcept { return v_.exchange(v ? 1 : 0) != 0; }
  bool CompareAndSwap(bool old, bool v) noexcept {
    uint32_t o = old ? 1 : 0;
    return v_.compare_exchange_strong(o, v ? 1 : 0);
  }
  std::string String() const { return Load() ? "true" : "false"; }

 private:
  std::atomic<uint32_t> v_{0};
};

template <class I>
class Integer {
 public:
  Integer() = default;
  explicit Integer(I v) : v_(v) {}
  I Load() const noexcept { return v_.load(); }
  void Store(I v) noexcept { v_.store(v); }
  I Swap(I v) noexcept { return v_.exchange(v); }
  bool CompareAndSwap(I old, I v) noexcept { return v_.compare_exchange_strong(old, v); }
  // Adds delta and gives the new value.
  I Add(I delta) noexcept { return v_.fetch_add(delta) + delta; }
  std::string String() const { return std::to_string(Load()); }

 private:
  std::atomic<I> v_{0};
};

using Int32 = Integer<int32_t>;
using Int64 = Integer<int64_t>;

inline Bool NewBool(bool v) { return Bool(v); }
inline Int32 NewInt32(int32_t v) { return Int32(v); }
inline Int64 NewInt64(int64_t v) { return Int64(v); }

// An enumeration kept in an atomic 32-bit word.
template <class E>
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}
  E Load() const noexcept { return static_cast<E>(v_.Load()); }
  void Store(E v) noexcept { v_.Store(static_cast<int32_t>(v)); }
  E Swap(E v) noexcept { return static_cast<E>(v_.Swap(static_cast<int32_t>(v))); }
  bool CompareAndSwap(E old, E v) noexcept {
    return v_.CompareAndSwap(static_cast<int32_t>(old), static_cast<int32_t>(v));
  }

 private:
  Int32 v_;
};

template <class E>
Int32Enum<E> NewInt32Enum(E v) {
  return Int32Enum<E>(v);
}

template <class T>
class Pointer {
 public:
  Pointer() = default;
  explicit Pointer(T* p) : p_(p) {}
  T* Load() const noexcept { return p_.load(); }
  void Store(T* p) noexcept { p_.store(p); }
  T* Swap(T* p) noexcept { return p_.exchange(p); }
  bool CompareAndSwap(T* old, T* p) noexcept { return p_.compare_exchange_strong(old, p); }

 private:
  std::atomic<T*> p_{nullptr};
};

template <class T>
Pointer<T> NewPointer(T* p) {
  return Pointer<T>(p);
}

// A holder of any value type. Each store publishes a fresh immutable copy;
// readers keep the copy they loaded, which never changes under them. The
// never-stored holder reads as T{}.
//
// The current copy is guarded by a one-word spin lock held only to copy or
// exchange the pointer (what the standard library's atomic shared_ptr does
// too, but in a form that thread sanitizers follow).
template <class T>
class TypedValue {
  using Ptr = std::shared_ptr<const T>;

 public:
  TypedValue() = default;
  explicit TypedValue(T v) { Store(std::move(v)); }
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  T Load() const {
    Ptr p = Get();
    return p ? *p : T{};
  }
  std::pair<T, bool> LoadOk() const {
    Ptr p = Get();
    return p ? std::pair<T, bool>{*p, true} : std::pair<T, bool>{T{}, false};
  }
  void Store(T v) { (void)Exchange(std::make_shared<const T>(std::move(v))); }
  T Swap(T v) {
    Ptr old = Exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Replaces the value when it equals `expected` (the never-stored holder
  // counts as T{}), whoever stored it.
  bool CompareAndSwap(const T& expected, T v) requires requires(const T& a, const T& b) { a == b; }
  {
    Ptr fresh = std::make_shared<const T>(std::move(v));
    for (;;) {
      Ptr cur = Get();
      const bool equal = cur ? *cur == expected : T{} == expected;
      if (!equal) return false;
      Lock();
      if (p_ == cur) {
        Ptr old = std::exchange(p_, std::move(fresh));
        Unlock();
        return true;  // `old` is released outside the lock
      }
      Unlock();  // another task published in between: look again
    }
  }

 private:
  void Lock() const noexcept {
    while (lock_.exchange(true, std::memory_order_acquire)) {
      while (lock_.load(std::memory_order_relaxed)) {
      }
    }
  }
  void Unlock() const noexcept { lock_.store(false, std::memory_order_release); }
  Ptr Get() const {
    Lock();
    Ptr p = p_;
    Unlock();
    return p;
  }
  Ptr Exchange(Ptr next) {
    Lock();
    Ptr old = std::exchange(p_, std::move(next));
    Unlock();
    return old;
  }

  mutable std::atomic<bool> lock_{false};
  Ptr p_;
};

}  // namespace zarvo::atomic
