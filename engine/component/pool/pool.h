// A small pool of reusable objects with a maximum idle age: idle objects wait
// in a bounded first-in first-out queue, objects idle too long are thrown
// away on the way out, and a factory makes a new one when none is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"

namespace zarvo::objpool {

using Clock = std::chrono::steady_clock;

template <class T>
using Factory = std::function<async::Task<Result<T>>(async::Context)>;

template <class T>
class pool {
 public:
  explicit pool(Factory<T> f) : factory(std::move(f)) {}

  ~pool() {
    // The handle is gone: hand what is still idle to evict.
    std::deque<entry> left;
    {
      std::lock_guard lk(mu);
      left.swap(ch);
    }
    if (evict)
      for (auto& e : left) evict(e.elm);
  }

  async::Task<Result<T>> GetContext(async::Context ctx) {
    auto now = Now();
    for (;;) {
      std::optional<entry> e;
      {
        std::lock_guard lk(mu);
        if (!ch.empty()) {
          e.emplace(std::move(ch.front()));
          ch.pop_front();
        }
      }
      if (!e) co_return co_await factory(ctx);
      if (maxAge != 0 && std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count() > maxAge) {
        if (evict) evict(e->elm);
        continue;
      }
      co_return std::move(e->elm);
    }
  }

  async::Task<Result<T>> Get() { return GetContext(async::Context::Background()); }

  void Put(T item) {
    {
      std::lock_guard lk(mu);
      if (ch.size() < size) {
        ch.push_back(entry{std::move(item), Now()});
        return;
      }
    }
    if (evict) evict(item);
  }

  // Fields the options set.
  size_t size = 10;
  Factory<T> factory;
  std::function<void(T&)> evict;
  int64_t maxAge = 0;  // milliseconds; 0 = no limit
  std::function<Clock::time_point()> now;  // the clock (tests replace it)

 private:
  struct entry {
    T elm;
    Clock::time_point time;
  };
  Clock::time_point Now() const { return now ? now() : Clock::now(); }

  std::mutex mu;
  std::deque<entry> ch;
};

template <class T>
using Option = std::function<void(pool<T>&)>;

template <class T>
Option<T> WithAge(int64_t maxAgeMs) {
  return [maxAgeMs](pool<T>& p) { p.maxAge = maxAgeMs; };
}
template <class T>
Option<T> WithSize(size_t n) {
  return [n](pool<T>& p) { p.size = n; };
}
template <class T>
Option<T> WithEvict(std::function<void(T&)> f) {
  return [f = std::move(f)](pool<T>& p) { p.evict = f; };
}
template <class T>
Option<T> WithClock(std::function<Clock::time_point()> now) {
  return [now = std::move(now)](pool<T>& p) { p.now = now; };
}

// The handle users keep; when the last copy goes, idle objects are evicted.
template <class T>
using Pool = std::shared_ptr<pool<T>>;

template <class T>
Pool<T> New(Factory<T> factory, std::vector<Option<T>> options = {}) {
  auto p = std::make_shared<pool<T>>(std::move(factory));
  for (auto& o : options) o(*p);
  return p;
}

}  // namespace zarvo::objpool
