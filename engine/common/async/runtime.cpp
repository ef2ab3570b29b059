/*
 * Runs one io_context per loop thread plus a blocking pool, and delays a loop's destruction while
 * another thread holds it for a post. A service installed on each context leads from an executor
 * to the runtime's shared count of holds: LoopRef::Of finds it, Hold raises it and
 * LoopHold::Release lowers it. Shutdown has two steps: Stop joins the threads, then the destructor
 * refuses new holds and waits for the count to reach zero. RunBlocking sends a job to the default
 * runtime's pool under such a hold and posts the outcome back to the caller's executor.
 */
#include "engine/common/async/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.h"

namespace zarvo::async {

namespace detail {

struct LoopHolds {
  std::mutex mu;
  std::condition_variable gone;
  size_t count = 0;
  bool ending = false;

  bool Enter() {
    std::lock_guard lk(mu);
    if (ending) return false;
    ++count;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu);
    if (--count == 0 && ending) gone.notify_all();
  }
  // ending is set under the same mu that Enter takes, so a hold is either counted before the wait
  // begins or refused.
  void EndAndWait() {
    std::unique_lock lk(mu);
    ending = true;
    gone.wait(lk, [this] { return count == 0; });
  }
};

namespace {

// Marks a runtime's io_context and leads from it to the runtime's holds.
class LoopService final : public asio::execution_context::service {
 public:
  using key_type = LoopService;
  static inline asio::execution_context::id id;
  // On a context outside a runtime: nothing to hold.
  explicit LoopService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  LoopService(asio::execution_context& ctx, std::shared_ptr<LoopHolds> holds)
      : asio::execution_context::service(ctx), holds_(std::move(holds)) {}
  const std::shared_ptr<LoopHolds>& holds() const { return holds_; }

 private:
  void shutdown() override {}
  std::shared_ptr<LoopHolds> holds_;
};

}  // namespace
}  // namespace detail

LoopHold& LoopHold::operator=(LoopHold&& o) noexcept {
  if (this != &o) {
    Release();
    holds_ = std::move(o.holds_);
    ok_ = o.ok_;
    // A moved-from hold must read as an empty one, which converts to true.
    o.ok_ = true;
  }
  return *this;
}

// Emptying holds_ first makes Leave run once per hold, even when the destructor follows an
// explicit Release.
void LoopHold::Release() {
  if (auto h = std::move(holds_)) h->Leave();
  holds_.reset();
}

LoopRef LoopRef::Of(const Executor& ex) {
  LoopRef r;
  if (!ex) return r;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // One lookup; a context outside a runtime gets a service with no holds.
  r.holds_ = asio::use_service<detail::LoopService>(ctx).holds();
  return r;
}

LoopHold LoopRef::Hold() const {
  LoopHold h;
  if (!holds_) return h;
  if (holds_->Enter())
    h.holds_ = holds_;
  else
    h.ok_ = false;
  return h;
}

struct Runtime::Loop {
  asio::io_context ctx{1};
  // Keeps run() from returning while the loop has no work; Stop resets it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread;
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : holds_(std::make_shared<detail::LoopHolds>()) {
  if (threads == 0) threads = platform::NumCPU();
  // 2 loops get 4 pool threads, 8 loops get 8.
  if (blocking_threads == 0) blocking_threads = threads < 4 ? 4 : threads;
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    Loop* l = loop.get();
    // Must come before LoopRef::Of can see this context: use_service would add a service without
    // holds, and make_service would then throw.
    asio::make_service<detail::LoopService>(l->ctx, holds_);
    l->thread = std::thread([l] { l->ctx.run(); });
    contexts_.push_back(std::move(loop));
  }
  blocking_ = std::make_unique<asio::thread_pool>(blocking_threads);
}

Runtime::~Runtime() {
  Stop();
  holds_->EndAndWait();
}

namespace {
// The process-wide runtime once Default has started it.
std::atomic<Runtime*> started_default{nullptr};
}  // namespace

Runtime& Runtime::Default() {
  // Never destroyed: coroutines may still hold executors at exit.
  static Runtime* rt = [] {
    auto* r = new Runtime();
    started_default.store(r, std::memory_order_release);
    return r;
  }();
  return *rt;
}

void Runtime::StopDefault() {
  // Null when Default never ran, so stopping does not start a runtime.
  if (Runtime* r = started_default.load(std::memory_order_acquire)) r->Stop();
}

Executor Runtime::NextExecutor() {
  // With 3 loops, counts 0, 1, 2, 3 pick loops 0, 1, 2, 0. Relaxed order is enough because the
  // count guards no other data.
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->ctx.get_executor();
}

Executor Runtime::ExecutorAt(size_t i) const { return contexts_.at(i)->ctx.get_executor(); }

asio::io_context& Runtime::ContextAt(size_t i) const { return contexts_.at(i)->ctx; }

Executor Runtime::BlockingExecutor() const { return blocking_->get_executor(); }

// Joins the loop and pool threads, so it must not be called from one of them. Only the first call
// does the work, which lets the destructor follow an explicit Stop.
void Runtime::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& l : contexts_) {
    l->guard.reset();
    l->ctx.stop();
  }
  for (auto& l : contexts_)
    if (l->thread.joinable()) l->thread.join();
  blocking_->stop();
  blocking_->join();
}

void Spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "zarvo: uncaught exception in coroutine: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "zarvo: uncaught exception in coroutine\n");
    }
    std::abort();
  });
}

namespace detail {

namespace {

// The job goes to the pool with a hold on the caller's loop, taken here on
// that loop; the pool thread posts the result back and lets go of every
// handle of the loop before the hold.
struct BlockingInit {
  // Points into RunBlocking's frame, which stays suspended while operator() moves the job out.
  std::move_only_function<void()>* job;

  template <class Handler>
  void operator()(Handler handler) const {
    auto pool = Runtime::Default().BlockingExecutor();
    LoopHold hold = LoopRef::Of(asio::get_associated_executor(handler)).Hold();
    asio::post(pool, [j = std::move(*job), h = std::optional<Handler>(std::move(handler)),
                      hold = std::move(hold)]() mutable {
      std::exception_ptr e;
      try {
        j();
      } catch (...) {
        e = std::current_exception();
      }
      // Destroys the job and its captures on the pool thread before the caller can resume.
      j = nullptr;
      {
        auto ex = asio::get_associated_executor(*h);
        // A null e completes the await normally; a set one is rethrown in the awaiting coroutine.
        asio::post(ex, [h = std::move(*h), e]() mutable { std::move(h)(e); });
        h.reset();
      }
      hold.Release();
    });
  }
};

}  // namespace

Task<void> RunBlocking(std::move_only_function<void()> job) {
  BlockingInit init{&job};
  auto run = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      init, asio::use_awaitable);
  co_await std::move(run);
}

}  // namespace detail

}  // namespace zarvo::async
