// The engine's I/O runtime: one io_context per thread, each run by its own
// thread. A flow (its inbound, outbound and relay coroutines) lives on one of
// them, so its state is touched by one thread only; new flows are spread
// round-robin. Blocking or CPU-heavy work goes to a separate pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zarvo::async {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

namespace detail {
struct LoopHolds;
}  // namespace detail

// A thread other than a loop's own that posts to the loop (the timer
// thread, the blocking pool, any thread ending a context) holds it for the
// post: the runtime's destructor waits until no hold is left, so a post
// that has woken the loop, or its last handle of the loop going, never
// meets a loop being destroyed. True when the post may go ahead: for a
// loop outside a runtime always, for a runtime's loop until the runtime
// begins to end.
class LoopHold {
 public:
  LoopHold() = default;
  LoopHold(LoopHold&& o) noexcept : holds_(std::move(o.holds_)), ok_(o.ok_) { o.ok_ = true; }
  LoopHold& operator=(LoopHold&& o) noexcept;
  ~LoopHold() { Release(); }
  explicit operator bool() const { return ok_; }
  void Release();

 private:
  friend class LoopRef;
  std::shared_ptr<detail::LoopHolds> holds_;
  bool ok_ = true;
};

// What a thread needs to hold a loop later. Taken where the loop is known
// to live (on it, or from a coroutine running on it); empty for an
// executor outside a runtime.
class LoopRef {
 public:
  LoopRef() = default;
  static LoopRef Of(const Executor& ex);
  LoopHold Hold() const;

 private:
  std::shared_ptr<detail::LoopHolds> holds_;
};

class Runtime {
 public:
  // threads == 0: one per processor.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
  // Stops, then waits until no other thread holds one of its loops
  // (LoopHold) before the loops go.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use.
  static Runtime& Default();
  // Stops the process-wide runtime if it was started (see Stop). For a
  // process that ends by returning from main: what its loops still run
  // would otherwise go on while static objects are destroyed.
  static void StopDefault();

  size_t Size() const { return contexts_.size(); }
  Executor NextExecutor();
  Executor ExecutorAt(size_t i) const;
  asio::io_context& ContextAt(size_t i) const;
  // Executor of the pool for blocking calls (name lookups, file I/O, CPU work).
  Executor BlockingExecutor() const;

  // Stops every loop and joins the threads; pending coroutines are dropped.
  void Stop();

 private:
  struct Loop;
  std::shared_ptr<detail::LoopHolds> holds_;
  std::vector<std::unique_ptr<Loop>> contexts_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Starts a detached coroutine on ex (Go's `go f()`). An exception escaping
// the coroutine is a bug: it is reported and the process aborts.
void Spawn(const Executor& ex, Task<void> task);

namespace detail {
// Runs job on the blocking pool; resumes on the caller's executor. The
// caller's loop is held from the start until the pool is done with it.
Task<void> RunBlocking(std::move_only_function<void()> job);
}  // namespace detail

// Runs f on the runtime's blocking pool and resumes the awaiting coroutine on
// its own executor with f's result.
template <class F>
auto Offload(F f) -> Task<decltype(f())> {
  using R = decltype(f());
  // The job owns what it touches, whatever becomes of the awaiting frame.
  if constexpr (std::is_void_v<R>) {
    auto job = detail::RunBlocking([f = std::move(f)]() mutable { f(); });
    co_await std::move(job);
  } else {
    struct State {
      F f;
      std::optional<R> out;
    };
    auto st = std::make_shared<State>(State{std::move(f), std::nullopt});
    auto job = detail::RunBlocking([st] { st->out.emplace(st->f()); });
    co_await std::move(job);
    co_return std::move(*st->out);
  }
}

}  // namespace zarvo::async
