#include "engine/common/async/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "platform/platform.h"

namespace zarvo::async {

struct Runtime::Loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread;
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads) {
  if (threads == 0) threads = platform::NumCPU();
  if (blocking_threads == 0) blocking_threads = threads < 4 ? 4 : threads;
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    Loop* l = loop.get();
    l->thread = std::thread([l] { l->ctx.run(); });
    contexts_.push_back(std::move(loop));
  }
  blocking_ = std::make_unique<asio::thread_pool>(blocking_threads);
}

Runtime::~Runtime() { Stop(); }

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
  if (Runtime* r = started_default.load(std::memory_order_acquire)) r->Stop();
}

Executor Runtime::NextExecutor() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->ctx.get_executor();
}

Executor Runtime::ExecutorAt(size_t i) const { return contexts_.at(i)->ctx.get_executor(); }

asio::io_context& Runtime::ContextAt(size_t i) const { return contexts_.at(i)->ctx; }

Executor Runtime::BlockingExecutor() const { return blocking_->get_executor(); }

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

Task<void> RunBlocking(std::move_only_function<void()> job) {
  auto pool = Runtime::Default().BlockingExecutor();
  // co_spawn onto the pool resumes the caller on its own executor once the
  // job is done.
  auto run = [](std::move_only_function<void()> j) -> Task<void> {
    j();
    co_return;
  };
  auto spawned = zarvo::async::On(pool, run(std::move(job)));
  co_await std::move(spawned);
}

}  // namespace detail

}  // namespace zarvo::async
