// Run-once helpers: a run-once guard that can be re-armed and tested without
// a lock, and wrappers that run a function at most once and remember its
// outcome, a thrown exception included.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarvo::once {

// A run-once guard: a done flag and a lock. The flag is set when the function
// ends, by an exception too, so a failed function is not run again.
class Once {
 public:
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct SetDone {
      std::atomic<uint32_t>& d;
      ~SetDone() { d.store(1, std::memory_order_release); }
    } set{done_};
    std::forward<F>(f)();
  }

 private:
  friend void Reset(Once& o);
  friend bool Done(const Once& o) noexcept;
  std::atomic<uint32_t> done_{0};
  std::mutex mu_;
};

// Re-arms the guard: the next Do runs its function again. Waits for a run in
// progress to end first.
inline void Reset(Once& o) {
  std::lock_guard lk(o.mu_);
  o.done_.store(0, std::memory_order_release);
}

// Whether the guard has run (one atomic read).
inline bool Done(const Once& o) noexcept { return o.done_.load(std::memory_order_acquire) != 0; }

// A function that runs f at most once. Concurrent callers wait for the run;
// when f threw, every call (the first included) throws the same exception.
inline std::function<void()> OnceFunc(std::function<void()> f) {
  struct State {
    Once once;
    std::function<void()> f;
    bool valid = false;
    std::exception_ptr raised;
  };
  auto s = std::make_shared<State>();
  s->f = std::move(f);
  return [s] {
    s->once.Do([&] {
      try {
        s->f();
        s->f = nullptr;
        s->valid = true;
      } catch (...) {
        s->raised = std::current_exception();
      }
    });
    if (!s->valid) std::rethrow_exception(s->raised);
  };
}

// The same for a function with a result, which later calls return.
template <class T>
std::function<T()> OnceValue(std::function<T()> f) {
  struct State {
    Once once;
    std::function<T()> f;
    std::optional<T> value;
    std::exception_ptr raised;
  };
  auto s = std::make_shared<State>();
  s->f = std::move(f);
  return [s]() -> T {
    s->once.Do([&] {
      try {
        s->value.emplace(s->f());
        s->f = nullptr;
      } catch (...) {
        s->raised = std::current_exception();
      }
    });
    if (!s->value) std::rethrow_exception(s->raised);
    return *s->value;
  };
}

}  // namespace zarvo::once
