#include "engine/common/async/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/common/async/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace zarvo::async {
namespace {

struct Seen {
  std::thread::id caller, worker, resumed;
  std::string result;
};

// The offloaded call owns text that lives inside the callable (short texts
// sit in the string object itself), so a callable that is relocated
// without its move constructor shows up here.
Task<Seen> OffloadHolding(std::string text) {
  Seen s;
  s.caller = std::this_thread::get_id();
  auto work = [text = std::move(text), owner = std::make_unique<int>(7), &s] {
    s.worker = std::this_thread::get_id();
    return text + std::to_string(*owner);
  };
  auto task = Offload(std::move(work));
  s.result = co_await std::move(task);
  s.resumed = std::this_thread::get_id();
  co_return s;
}

TEST(Runtime, OffloadRunsOnTheBlockingPoolAndResumesOnTheCaller) {
  Runtime rt(1);
  for (std::string text : {std::string("short"), std::string(100, 'x')}) {
    Seen s = asio::co_spawn(rt.ExecutorAt(0), OffloadHolding(text), asio::use_future).get();
    EXPECT_EQ(s.result, text + "7");
    EXPECT_NE(s.worker, s.caller) << "the blocking call ran on the I/O thread";
    EXPECT_EQ(s.resumed, s.caller);
  }
}

// An executor over a runtime's loop standing for a thread that is not done
// with the loop when its handler has run (asio's post still signalling the
// loop, a pool thread dropping its handle of it): posts from a thread other
// than the loop's and the test's hand the handler over, wait for the gate,
// then touch the loop again.
struct LingeringPoster {
  struct Gate {
    std::thread::id test;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  asio::io_context::executor_type inner;
  std::shared_ptr<Gate> gate;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
    return {};
  }
  LingeringPoster require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    asio::post(inner, std::move(f));
    if (inner.running_in_this_thread() || std::this_thread::get_id() == gate->test) return;
    gate->opened.wait();
    asio::post(inner, [] {});
  }
  bool operator==(const LingeringPoster& o) const noexcept { return inner == o.inner; }
  bool operator!=(const LingeringPoster& o) const noexcept { return !(*this == o); }
};

Task<void> WaitOut(Context ctx) { co_await ctx.Wait(); }

Task<int> OffloadOne() {
  auto job = Offload([] { return 1; });
  co_return co_await std::move(job);
}

// A runtime stopped and destroyed while another thread still touches one
// of its loops after handing over its handler: a context's call and a
// waiter's wake-up posted by the thread that ended the context, and a
// result handed back by the blocking pool. The destruction waits for that thread (under
// ThreadSanitizer a race or a use after free otherwise).
TEST(Runtime, EndsOnlyOnceOtherThreadsLeftItsLoops) {
  enum class Way { kContextCall, kWake, kOffload };
  for (Way way : {Way::kContextCall, Way::kWake, Way::kOffload}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto rt = std::make_unique<Runtime>(1);
    auto gate = std::make_shared<LingeringPoster::Gate>();
    gate->test = std::this_thread::get_id();
    const Executor ex = LingeringPoster{rt->ContextAt(0).get_executor(), gate};
    std::thread other;
    if (way == Way::kContextCall) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::promise<void> ran;
      auto reg = ctx.OnDone(ex, [&ran] { ran.set_value(); });
      other = std::thread([cancel = cancel] { cancel(); });
      ran.get_future().wait();
    } else if (way == Way::kWake) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      auto waited = asio::co_spawn(ex, WaitOut(ctx), asio::use_future);
      other = std::thread([cancel = cancel] { cancel(); });
      waited.get();
    } else {
      EXPECT_EQ(asio::co_spawn(ex, OffloadOne(), asio::use_future).get(), 1);
    }
    rt->Stop();
    gate->open.set_value();
    rt.reset();
    if (other.joinable()) other.join();
  }
}

}  // namespace
}  // namespace zarvo::async
